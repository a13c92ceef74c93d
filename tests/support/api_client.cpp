/*
 * Builds an encrypted API request in layers: apiCall encodes the JSON, postApi wraps it through
 * apiEnvelope, and postApiBody sends it, so a test can enter at the layer it wants to vary.
 */
#include "tests/support/api_client.h"

#include "cloud/aes.h"
#include "tests/support/cloudsim.h"

#include <gtest/gtest.h>

std::string apiEnvelope(const std::string& plaintext) {
    auto data = AesEncrypt(plaintext, CloudSim::defaultKey, CloudSim::defaultIv);
    // A failed encryption throws, since there is no envelope to return.
    if (!data) throw std::runtime_error(data.error().message);
    return encodeJson(Json{{"data", *data}});
}

HttpsResult postApiBody(unsigned short port, const std::string& body, const ApiHeaders& headers) {
    ApiHeaders all = {{"Content-Type", "application/json"}};
    all.insert(all.end(), headers.begin(), headers.end());
    return httpsRequest("localhost", port, "POST", "/api", all, body);
}

HttpsResult postApi(unsigned short port, const std::string& plaintext, const ApiHeaders& headers) {
    return postApiBody(port, apiEnvelope(plaintext), headers);
}

Json apiCall(unsigned short port, const Json& request, const ApiHeaders& headers) {
    HttpsResult result = postApi(port, encodeJson(request), headers);
    // EXPECT is used because ASSERT cannot return from a function that gives a value.
    EXPECT_EQ(result.status, 200) << result.error << " " << encodeJson(request);
    EXPECT_TRUE(result.body.ends_with("\n")) << result.body;
    auto reply = parseJson(result.body);
    EXPECT_TRUE(reply) << "not JSON: " << result.body;
    return reply.value_or(Json());
}
