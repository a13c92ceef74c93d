// A test CA and a certificate for localhost signed by it, made once per test run.
// The server and the stand-ins present the localhost certificate; clients trust the CA.
#pragma once

#include <string>

struct TestCertificates {
    std::string dir;          // holds certificate.pem and webserver.key (a cert_dir)
    std::string caFile;       // the CA certificate, for TANDREL_CA_FILE and test clients
    std::string certificate;  // dir + "/certificate.pem"
    std::string key;          // dir + "/webserver.key"
};

const TestCertificates& testCertificates();
