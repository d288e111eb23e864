// Placeholder so that the fias library has a source to build; the record codec replaces it.
#include "fias/FiasRecordUnit.h"
