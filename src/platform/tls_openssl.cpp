// TLS through OpenSSL's libssl, over the platform's non-blocking sockets.
#include "platform/platform.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace platform {

struct TlsConfig {
    SSL_CTX* context = nullptr;
    bool connecting = false;
    bool verify = true;
};

struct TlsStream {
    SSL* ssl = nullptr;
};

namespace {

// The library's queued errors as one text (and the queue emptied).
std::string libraryErrors() {
    std::string text;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string("no reason given") : text;
}

TlsConfigRef makeConfig(bool connecting, std::string* error) {
    SSL_CTX* context = SSL_CTX_new(connecting ? TLS_client_method() : TLS_server_method());
    if (context == nullptr) {
        *error = "TLS: " + libraryErrors();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Replies are written from a buffer that may move between tries, and a
    // write may take part of them, as a plain send does.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    auto* config = new TlsConfig;
    config->context = context;
    config->connecting = connecting;
    return TlsConfigRef(config, TlsConfigDeleter());
}

// What an SSL call's result means for the loop.
TlsStep stepOf(TlsStream& stream, int result, std::string* error) {
    const int code = SSL_get_error(stream.ssl, result);
    switch (code) {
        case SSL_ERROR_WANT_READ: return TlsStep::WantRead;
        case SSL_ERROR_WANT_WRITE: return TlsStep::WantWrite;
        case SSL_ERROR_ZERO_RETURN: return TlsStep::Closed;
        case SSL_ERROR_SYSCALL: {
            const std::string queued = ERR_peek_error() != 0 ? libraryErrors() : std::string();
            if (queued.empty()) {
                // The connection ended under the stream (no close notify).
                if (error != nullptr) *error = "the connection ended";
                return TlsStep::Closed;
            }
            if (error != nullptr) *error = queued;
            return TlsStep::Failed;
        }
        default: {
            std::string reason = libraryErrors();
            const long verified = SSL_get_verify_result(stream.ssl);
            if (verified != X509_V_OK) {
                reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
            }
            if (error != nullptr) *error = reason;
            return TlsStep::Failed;
        }
    }
}

}  // namespace

void TlsConfigDeleter::operator()(TlsConfig* config) const {
    if (config == nullptr) return;
    SSL_CTX_free(config->context);
    delete config;
}

void TlsStreamDeleter::operator()(TlsStream* stream) const {
    if (stream == nullptr) return;
    SSL_free(stream->ssl);
    delete stream;
}

bool tlsAvailable() { return true; }

TlsConfigRef tlsServerConfig(const std::string& certificateFile, const std::string& keyFile, std::string* error) {
    TlsConfigRef config = makeConfig(false, error);
    if (!config) return nullptr;
    if (SSL_CTX_use_certificate_chain_file(config->context, certificateFile.c_str()) != 1) {
        *error = "the certificate file " + certificateFile + " cannot be used: " + libraryErrors();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(config->context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        *error = "the key file " + keyFile + " cannot be used: " + libraryErrors();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(config->context) != 1) {
        *error = "the key of " + keyFile + " does not belong to the certificate of " + certificateFile;
        ERR_clear_error();
        return nullptr;
    }
    return config;
}

TlsConfigRef tlsClientConfig(const std::string& caFile, bool verify, std::string* error) {
    TlsConfigRef config = makeConfig(true, error);
    if (!config) return nullptr;
    config->verify = verify;
    if (verify) {
        const int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(config->context)
                                          : SSL_CTX_load_verify_locations(config->context, caFile.c_str(), nullptr);
        if (loaded != 1) {
            *error = "the CA file " + (caFile.empty() ? std::string("of the system") : caFile) +
                     " cannot be used: " + libraryErrors();
            return nullptr;
        }
        SSL_CTX_set_verify(config->context, SSL_VERIFY_PEER, nullptr);
    }
    return config;
}

UniqueTlsStream tlsStart(const TlsConfigRef& config, SocketHandle socket, const std::string& hostName) {
    SSL* ssl = SSL_new(config->context);
    if (ssl == nullptr) return nullptr;
    UniqueTlsStream stream(new TlsStream);
    stream->ssl = ssl;
    if (SSL_set_fd(ssl, static_cast<int>(socket)) != 1) return nullptr;
    if (config->connecting) {
        SSL_set_connect_state(ssl);
        if (!hostName.empty()) {
            // The name goes in the server name extension unless it is an
            // address (which that extension does not carry); SSL_set1_host
            // checks either against the certificate.
            ASN1_OCTET_STRING* address = a2i_IPADDRESS(hostName.c_str());
            if (address == nullptr) {
                ERR_clear_error();
                // SSL_set_tlsext_host_name, without its macro's cast.
                SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         const_cast<char*>(hostName.c_str()));
            }
            ASN1_OCTET_STRING_free(address);
            if (config->verify && SSL_set1_host(ssl, hostName.c_str()) != 1) return nullptr;
        }
    } else {
        SSL_set_accept_state(ssl);
    }
    return stream;
}

TlsStep tlsHandshake(TlsStream& stream, std::string* error) {
    ERR_clear_error();
    const int result = SSL_do_handshake(stream.ssl);
    if (result == 1) return TlsStep::Done;
    return stepOf(stream, result, error);
}

TlsStep tlsRead(TlsStream& stream, char* buffer, std::size_t size, long* got, std::string* error) {
    *got = 0;
    ERR_clear_error();
    std::size_t read = 0;
    const int result = SSL_read_ex(stream.ssl, buffer, size, &read);
    if (result != 1) return stepOf(stream, result, error);
    // A read gives one record; a peer that writes an answer line by line
    // sends many small ones. The records already there are taken now, so
    // that one turn of the loop sees the whole answer; whatever stopped the
    // reading (nothing more yet, the end, an error) is the next call's. Only
    // while a whole record still fits: part of one left inside the library
    // would wait there with the socket saying nothing is to be read.
    constexpr std::size_t kMostRecordBytes = 16384;
    std::size_t total = read;
    while (size - total >= kMostRecordBytes) {
        ERR_clear_error();
        if (SSL_read_ex(stream.ssl, buffer + total, size - total, &read) != 1) {
            ERR_clear_error();
            break;
        }
        total += read;
    }
    *got = static_cast<long>(total);
    return TlsStep::Done;
}

TlsStep tlsWrite(TlsStream& stream, const char* data, std::size_t size, long* sent, std::string* error) {
    *sent = 0;
    ERR_clear_error();
    std::size_t written = 0;
    const int result = SSL_write_ex(stream.ssl, data, size, &written);
    if (result == 1) {
        *sent = static_cast<long>(written);
        return TlsStep::Done;
    }
    return stepOf(stream, result, error);
}

void tlsShutdown(TlsStream& stream) {
    ERR_clear_error();
    SSL_shutdown(stream.ssl);
    ERR_clear_error();
}

}  // namespace platform
