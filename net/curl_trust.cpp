// The trusted roots of outgoing TLS: the system bundle, then the extra CA file when one
// is set. Built once per CA file name and shared by every transfer, because loading a
// full bundle costs far more than a request to a nearby peer.
#include "net/curl_trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace {
constexpr const char* systemBundlePath = "/etc/ssl/certs/ca-certificates.crt";

using TrustStore = std::shared_ptr<X509_STORE>;

Result<TrustStore> trustStore(const std::string& caFile) {
    static std::mutex mutex;
    static std::map<std::string, TrustStore> cached;
    std::lock_guard lock(mutex);
    if (auto it = cached.find(caFile); it != cached.end()) return it->second;
    TrustStore store(X509_STORE_new(), X509_STORE_free);
    if (!store) return fail("cannot create a certificate store");
    bool systemLoaded = std::filesystem::exists(systemBundlePath) &&
                        X509_STORE_load_file(store.get(), systemBundlePath) == 1;
    if (!systemLoaded) X509_STORE_set_default_paths(store.get());
    if (!caFile.empty() && X509_STORE_load_file(store.get(), caFile.c_str()) != 1) {
        ERR_clear_error();
        return fail("cannot load the CA file " + caFile);
    }
    ERR_clear_error();
    cached[caFile] = store;
    return store;
}

// Runs only when a TLS connection is being set up.
CURLcode useTrustStore(CURL*, void* sslContext, void* user) {
    auto* trust = static_cast<CurlTrust*>(user);
    auto store = trustStore(trust->caFile);
    if (!store) {
        trust->error = store.error().message;
        return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), store->get());
    return CURLE_OK;
}
}  // namespace

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<> applyCurlTrust(CURL* handle, CurlTrust& trust) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl loads no CA file of its own; the shared store replaces it. A CA set this
    // way adds to the system roots (CURLOPT_CAINFO would replace them).
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, useTrustStore) != CURLE_OK)
        return fail("the HTTP client library is not built on OpenSSL");
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &trust);
    return {};
}
