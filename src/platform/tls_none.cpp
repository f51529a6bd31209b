// Where no TLS library is built in (Windows): every TLS setting is refused
// at start, so none of these is reached with a stream.
#include "platform/platform.h"

namespace platform {

struct TlsConfig {};
struct TlsStream {};

void TlsConfigDeleter::operator()(TlsConfig* config) const { delete config; }
void TlsStreamDeleter::operator()(TlsStream* stream) const { delete stream; }

bool tlsAvailable() { return false; }

TlsConfigRef tlsServerConfig(const std::string&, const std::string&, std::string* error) {
    *error = "TLS is not built into this program";
    return nullptr;
}

TlsConfigRef tlsClientConfig(const std::string&, bool, std::string* error) {
    *error = "TLS is not built into this program";
    return nullptr;
}

UniqueTlsStream tlsStart(const TlsConfigRef&, SocketHandle, const std::string&) { return nullptr; }

TlsStep tlsHandshake(TlsStream&, std::string* error) {
    *error = "TLS is not built into this program";
    return TlsStep::Failed;
}

TlsStep tlsRead(TlsStream&, char*, std::size_t, long* got, std::string* error) {
    *got = 0;
    *error = "TLS is not built into this program";
    return TlsStep::Failed;
}

TlsStep tlsWrite(TlsStream&, const char*, std::size_t, long* sent, std::string* error) {
    *sent = 0;
    *error = "TLS is not built into this program";
    return TlsStep::Failed;
}

void tlsShutdown(TlsStream&) {}

}  // namespace platform
