/*
 * Binds the shared private-module loader to the FIAS link's library and entry names.
 */
#include "fias/FiasLinkModuleUnit.h"

#include "platform/PrivateModuleUnit.h"

const FiasLinkFunctions* LoadFiasLink(std::string& error)
{
    return LoadPrivateModuleFunctions<FiasLinkFunctions>(kFiasLinkModule, kFiasLinkEntry, error);
}
