// Keeps the fias layer buildable until it has a source file of its own.
