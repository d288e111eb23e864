#pragma once
// The FIAS link's own code (TFiasLink, which speaks TLS through OpenSSL) is a module of its own
// (liblockserver-fias.so), loaded only when "FiasOption" configures a link: a station without
// one never loads libssl and libcrypto.

#include <memory>
#include <string>

#include "fias/FiasLinkUnit.h"

struct FiasLinkFunctions {
    // A link, not started yet (see TFiasLink); throws std::runtime_error when the TLS files
    // cannot be used.
    std::unique_ptr<IFiasLink> (*Open)(TFiasLinkSettings settings, const TCodePage& codePage, TLogFile& log,
                                       TLinkStatus& status, IFiasLink::Receive receive);
};

// The module's entry, looked up by this name.
extern "C" const FiasLinkFunctions* LockserverFiasLink();
inline constexpr const char* kFiasLinkModule = "liblockserver-fias.so";
inline constexpr const char* kFiasLinkEntry = "LockserverFiasLink";

// The module's functions, loaded at the first call; null with the reason when it cannot be.
const FiasLinkFunctions* LoadFiasLink(std::string& error);
