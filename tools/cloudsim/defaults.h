// The answers cloudsim gives until a test configures others; shared with the test helper
// so tests can encrypt with the same key material the server receives.
#pragma once

namespace cloudsim {
inline constexpr const char* defaultApiKey = "cloudsim-apikey-5f2c9e81d7";
// 20-byte key and IV pieces: the server uses only the first 16 bytes of each.
inline constexpr const char* defaultKey = "CloudSimKey16bytes+4";
inline constexpr const char* defaultIv = "CloudSimIV-16byte+4x";
inline constexpr const char* defaultIpQuery = "203.0.113.7";
}  // namespace cloudsim
