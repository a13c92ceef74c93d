// apiclient: sends one client API request to a running server the way the apps send
// it (the request object encrypted with the key material the cloud service handed out,
// base64 in the envelope's "data" member) and prints the reply body.
//
//   apiclient [--host localhost] [--port 8180] [--cacert FILE] [--key K] [--iv IV]
//             TYPE ['{"member":"value",...}']
//
// The key and IV default to the ones the cloud stand-in hands out, so against the demo
// `apiclient PING` answers {"statusCode":200}. The server's certificate is always
// checked: --cacert names the CA that signed it (the demo's is .demo/certs/ca.pem),
// otherwise the system's CAs are used.
#include "cloud/aes.h"
#include "core/json.h"
#include "tools/cloudsim/defaults.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <iostream>
#include <string>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr const char* usage =
    "usage: apiclient [--host H] [--port P] [--cacert FILE] [--key K] [--iv IV] TYPE ['{\"member\":...}']\n";

struct Options {
    std::string host = "localhost";
    std::string port = "8180";
    std::string cacert;
    std::string key = cloudsim::defaultKey;
    std::string iv = cloudsim::defaultIv;
    std::string type;
    std::string members = "{}";
};

bool parse(int argc, char** argv, Options& options) {
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& field) {
            if (i + 1 >= argc) return false;
            field = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--host") ok = value(options.host);
        else if (arg == "--port") ok = value(options.port);
        else if (arg == "--cacert") ok = value(options.cacert);
        else if (arg == "--key") ok = value(options.key);
        else if (arg == "--iv") ok = value(options.iv);
        else if (arg.starts_with("--")) ok = false;
        else if (positional == 0) options.type = arg, ++positional;
        else if (positional == 1) options.members = arg, ++positional;
        else ok = false;
        if (!ok) return false;
    }
    return !options.type.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::cerr << usage;
        return 2;
    }
    std::optional<Json> request = parseJson(options.members);
    if (!request || !request->is_object()) {
        std::cerr << "the members must be one JSON object\n" << usage;
        return 2;
    }
    (*request)["type"] = options.type;
    auto data = AesEncrypt(encodeJson(*request), options.key, options.iv);
    if (!data) {
        std::cerr << "cannot encrypt: " << data.error().message << "\n";
        return 2;
    }
    try {
        net::io_context ioc;
        ssl::context tls(ssl::context::tls_client);
        if (options.cacert.empty()) tls.set_default_verify_paths();
        else tls.load_verify_file(options.cacert);
        tls.set_verify_mode(ssl::verify_peer);
        beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
        SSL_set_tlsext_host_name(stream.native_handle(), options.host.c_str());
        stream.set_verify_callback(ssl::host_name_verification(options.host));
        tcp::resolver resolver(ioc);
        beast::get_lowest_layer(stream).connect(resolver.resolve(options.host, options.port));
        stream.handshake(ssl::stream_base::client);

        http::request<http::string_body> post{http::verb::post, "/api", 11};
        post.set(http::field::host, options.host);
        post.set(http::field::content_type, "application/json");
        post.body() = encodeJson(Json{{"data", *data}});
        post.prepare_payload();
        http::write(stream, post);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        if (response.result_int() != 200) std::cerr << "HTTP " << response.result_int() << "\n";
        if (response.body().empty()) std::cerr << "(empty reply: the server could not decrypt the request)\n";
        std::cout << response.body();
        return response.result_int() == 200 && !response.body().empty() ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "apiclient: " << e.what() << "\n";
        return 1;
    }
}
