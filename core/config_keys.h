// The keys of config.json, spelled once. The reader and writer (core/config_files.h),
// the settings page and every part that reads a single setting name a key by its
// constant here, so a key cannot be read under one spelling and written under another.
#pragma once

namespace configkey {

// The console administrator, generated on first start.
inline constexpr char adminUsername[] = "admin_username";
inline constexpr char adminPassword[] = "admin_password";  // a crypt hash once stored
// The PBX: its manager login (taken from manager.conf at every start) and its files.
inline constexpr char amiUsername[] = "ami_username";
inline constexpr char amiPassword[] = "ami_password";
inline constexpr char asteriskConfPath[] = "asterisk_conf_path";
// The cloud service: the key its registration hands back, and what the registration sends.
inline constexpr char apikey[] = "apikey";
inline constexpr char name[] = "name";
inline constexpr char description[] = "description";
inline constexpr char metadata[] = "metadata";
inline constexpr char wifiSsid[] = "wifi_ssid";
inline constexpr char wifiBssid[] = "wifi_bssid";
inline constexpr char wifiPassword[] = "wifi_password";
// This server as the phones reach it.
inline constexpr char publicHostname[] = "public_hostname";
inline constexpr char publicIp[] = "public_ip";
inline constexpr char certDir[] = "cert_dir";
// Onboarding and the client API.
inline constexpr char autoJoin[] = "auto_join";
inline constexpr char maxExtensionCountPerUser[] = "max_extension_count_per_user";
inline constexpr char aiaUrl[] = "aia_url";
inline constexpr char aiaUseToken[] = "aia_use_token";
// The logo, and the settings page's own fields.
inline constexpr char logoFilename[] = "logo_filename";
inline constexpr char okLogoFilename[] = "ok_logo_filename";
inline constexpr char okSsid[] = "ok_ssid";
inline constexpr char okBssid[] = "ok_bssid";
inline constexpr char homepageurl[] = "homepageurl";
inline constexpr char adminEmail[] = "admin_email";
inline constexpr char smtpHost[] = "smtp_host";
inline constexpr char smtpPort[] = "smtp_port";
inline constexpr char smtpUsername[] = "smtp_username";
inline constexpr char smtpPassword[] = "smtp_password";
// The mail sender's keys, set by editing the file; the settings page's keys above win
// when set (net/mail.h).
inline constexpr char mailHost[] = "SMTPHost";
inline constexpr char mailPort[] = "SMTPPort";
inline constexpr char mailUsername[] = "SMTPUsername";
inline constexpr char mailPassword[] = "SMTPPassword";
inline constexpr char mailAdminEmail[] = "AdminEmail";    // the sender of the test e-mail
inline constexpr char mailSenderEmail[] = "SenderEmail";  // the recipient of the test e-mail

}  // namespace configkey
