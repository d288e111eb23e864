/* A library that does nothing when loaded: put where a program must not take a module from,
   it shows whether the program took it all the same. */
int LoadableLibraryMark(void);

int LoadableLibraryMark(void)
{
    return 1;
}
