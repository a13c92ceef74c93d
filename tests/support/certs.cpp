/*
 * Creates a CA and a localhost certificate with the openssl command line and hands out their
 * paths. A complete set left by an earlier process is reused.
 */
#include "tests/support/certs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace {
void run(const std::string& command) {
    // The command's output is discarded, so the exception carries the command itself.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

TestCertificates make() {
    TestCertificates c;
    c.dir = std::string(TANDREL_BINARY_DIR) + "/test-certs-san";
    c.caFile = c.dir + "/ca.pem";
    c.certificate = c.dir + "/certificate.pem";
    c.key = c.dir + "/webserver.key";
    if (std::filesystem::exists(c.certificate) && std::filesystem::exists(c.key) &&
        std::filesystem::exists(c.caFile))
        return c;
    // Build in a private folder and rename into place, so parallel test processes never
    // see half-written files.
    std::string work = c.dir + ".tmp." + std::to_string(::getpid());
    std::filesystem::create_directories(work);
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=TandrelTestCA -keyout " + work +
        "/ca.key -out " + work + "/ca.pem");
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + work +
        "/webserver.key -out " + work + "/server.csr");
    // Clients match the host against these names, so the server can be reached as localhost or by
    // either loopback address.
    std::ofstream(work + "/ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n";
    run("openssl x509 -req -in " + work + "/server.csr -CA " + work + "/ca.pem -CAkey " + work +
        "/ca.key -CAcreateserial -days 3650 -extfile " + work + "/ext.cnf -out " + work + "/certificate.pem");
    std::error_code ignored;
    // The rename fails if another process has already put a filled folder there; this copy is then
    // removed and the other one used.
    std::filesystem::rename(work, c.dir, ignored);
    if (ignored) std::filesystem::remove_all(work, ignored);
    return c;
}
}  // namespace

const TestCertificates& testCertificates() {
    static std::once_flag once;
    static TestCertificates certificates;
    // If make throws, the flag stays unset and the next caller tries again.
    std::call_once(once, [] { certificates = make(); });
    return certificates;
}
