/*
 * Turns a prepared request into one that carries an Authorization header, by either of two routes.
 * The shared-key route fixes the body and length headers, builds a canonical text of the request,
 * and signs that text with HMAC-SHA256 under the decoded account key, so whatever is signed must
 * be final before the text is built. The bearer route reads a credentials file, posts a
 * client-credentials grant to the login endpoint and keeps the token under a mutex until shortly
 * before it expires. Both routes are handed out as callbacks that take a request and return it
 * authorized, or return an error.
 */
#include "registry/plugins/azure/azureadl2/authorizers.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/gofmt/gofmt.hpp"

namespace registry::plugins::azure::azureadl2 {

namespace {

// Strict decoder: length and alphabet are checked here because EVP_DecodeBlock by itself tolerates
// surrounding whitespace. For a bad length the reported offset is the end of the last whole group,
// so 6 characters give byte 4.
platform::Result<std::string> Base64Decode(const std::string& in) {
  if (in.size() % 4 != 0) return platform::fail(platform::Sprintf("illegal base64 data at input byte %d", int(in.size() / 4 * 4)));
  std::string out(in.size() / 4 * 3, '\0');
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // The subtraction cannot wrap: the loop body runs only for non-empty input, which by now has
    // at least 4 characters.
    bool okc = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || (c == '=' && i >= in.size() - 2);
    if (!okc) return platform::fail(platform::Sprintf("illegal base64 data at input byte %d", int(i)));
  }
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return platform::fail("illegal base64 data at input byte 0");
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here. "TWE=" decodes to n =
  // 3 with pad = 1, leaving the two bytes "Ma".
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Base64Encode(std::string_view in) {
  // The extra byte holds the terminating NUL that EVP_EncodeBlock writes; the resize below drops
  // it. A 32-byte MAC needs 44 characters, so 45 are allocated.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decodes form-style query text, where a plus sign means a space. On a malformed escape it clears
// ok and returns what was decoded so far, so callers must test ok before using the result.
std::string Unescape(std::string_view s, bool& ok) {
  std::string out;
  ok = true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both hex digits must lie inside the input: "%41" passes at i = 0 with size 3, while "%4"
      // fails. Checking them first also keeps std::stoi from throwing.
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        ok = false;
        return out;
      }
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// The order of the header values and the newline kept for each absent one are part of the
// signature, so any change here makes the service reject it. The only failure is a malformed
// escape in the query.
platform::Result<std::string> StringToSign(const std::string& account, const PreparedRequest& req) {
  const auto& h = req.Headers;
  std::string length = h.Get("Content-Length");
  // The scheme signs a zero length as an empty line, although the header itself may still say 0.
  if (length == "0") length.clear();
  // The bare newline after Content-Type is the Date slot, left empty because the time is signed as
  // x-ms-date among the headers below.
  std::string s = req.Method + "\n" + h.Get("Content-Encoding") + "\n" + h.Get("Content-Language") + "\n" + length +
                  "\n" + h.Get("Content-MD5") + "\n" + h.Get("Content-Type") + "\n" + "\n" +
                  h.Get("If-Modified-Since") + "\n" + h.Get("If-Match") + "\n" + h.Get("If-None-Match") + "\n" +
                  h.Get("If-Unmodified-Since") + "\n" + h.Get("Range") + "\n";
  // The map supplies the required ordering by lower-cased name. Values sharing a name keep their
  // order of arrival and are joined with commas.
  std::map<std::string, std::vector<std::string>> ms;
  for (const auto& [k, v] : h.Fields()) {
    std::string n = k;
    while (!n.empty() && n.front() == ' ') n.erase(n.begin());
    while (!n.empty() && n.back() == ' ') n.pop_back();
    n = Lower(n);
    if (n.rfind("x-ms-", 0) == 0) ms[n].push_back(v);
  }
  for (const auto& [k, vs] : ms) {
    s += k + ":";
    for (size_t i = 0; i < vs.size(); ++i) s += (i ? "," : "") + vs[i];
    s += "\n";
  }
  // An empty path is signed as "/". Each query parameter then starts with its own newline, so the
  // text ends without one.
  s += "/" + account + (req.Path.empty() ? "/" : req.Path);
  // Query parameters by name (lower-cased, as the service compares them), values decoded and sorted.
  std::map<std::string, std::vector<std::string>> qs;
  std::string_view q = req.RawQuery;
  // Empty pieces, as in "a=1&&b=2", are skipped, and a name without "=" gets an empty value. The
  // query "b=2&a=3&a=1" adds the lines "a:1,3" and "b:2".
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (kv.empty()) continue;
    auto eq = kv.find('=');
    bool ok1 = true, ok2 = true;
    std::string k = Unescape(kv.substr(0, eq), ok1);
    std::string v = eq == std::string_view::npos ? "" : Unescape(kv.substr(eq + 1), ok2);
    if (!ok1 || !ok2) return platform::fail(platform::Sprintf("invalid URL escape in query %q", req.RawQuery));
    qs[Lower(k)].push_back(v);
  }
  for (auto& [k, vs] : qs) {
    std::sort(vs.begin(), vs.end());
    s += "\n" + k + ":";
    for (size_t i = 0; i < vs.size(); ++i) s += (i ? "," : "") + vs[i];
  }
  return s;
}

platform::Result<PreparedRequest> SharedKeyAuthorizer::Sign(PreparedRequest req) const {
  req.Identity = true;
  // A caller's Content-Length of 0 wins over the body: the body is dropped, and the length set
  // below agrees with it.
  if (req.Body.empty() || req.Headers.Get("Content-Length") == "0") {
    req.Body.clear();
  }
  // Must precede StringToSign, which signs this header. GET and HEAD are signed with no length;
  // other methods get the actual body size.
  if (req.Method == "GET" || req.Method == "HEAD") {
    req.Headers.Del("Content-Length");
  } else {
    req.Headers.Set("Content-Length", std::to_string(req.Body.size()));
  }
  auto key = Base64Decode(AccountKey);
  if (!key) return std::unexpected(key.error());
  // Also set before signing, since x-ms-date is part of the signed text. A date already present is
  // kept.
  if (!req.Headers.Has("x-ms-date")) req.Headers.Set("x-ms-date", HTTPDate(std::chrono::system_clock::now()));
  auto sts = StringToSign(AccountName, req);
  if (!sts) {
    if (const char* d = std::getenv("DEBUG"); d && *d) {
      std::string dump = req.Method + " " + req.URL + "\n";
      for (const auto& [k, v] : req.Headers.Fields()) dump += k + ": " + v + "\n";
      std::printf("%s\n%s\n", dump.c_str(), req.Body.c_str());
      std::fflush(stdout);
    }
    return std::unexpected(sts.error());
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), reinterpret_cast<const unsigned char*>(sts->data()),
       sts->size(), mac, &macLen);
  req.Headers.Set("Authorization",
                  "SharedKey " + AccountName + ":" + Base64Encode(std::string_view(reinterpret_cast<char*>(mac), macLen)));
  return req;
}

Authorizer SharedKeyAuthorizer::WithAuthorization() const {
  // The callback holds its own copy of the account name and key, so it may outlive this object.
  SharedKeyAuthorizer self = *this;
  return [self](PreparedRequest r) { return self.Sign(std::move(r)); };
}

platform::Result<AuthFile> ReadAuthFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return platform::fail(platform::Sprintf("failed to read auth file %s", path));
  std::stringstream ss;
  ss << in.rdbuf();
  // Parsing without exceptions yields a discarded value on bad JSON, which the next line turns
  // into an error.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return platform::fail(platform::Sprintf("failed to parse auth file %s", path));
  // A missing or non-string field reads as empty, so the checks below treat both alike.
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  // Positional initialization: the order here must match the field order of AuthFile.
  AuthFile f{str("clientId"),          str("clientSecret"),      str("tenantId"),
             str("activeDirectoryEndpointUrl"), str("clientCertificate"), str("clientCertificatePassword")};
  if (f.ClientID.empty() || f.TenantID.empty())
    return platform::fail(platform::Sprintf("auth file %s lacks clientId or tenantId", path));
  if (f.ClientSecret.empty() && f.ClientCertificate.empty())
    return platform::fail(platform::Sprintf("auth file %s has neither clientSecret nor clientCertificate", path));
  return f;
}

TokenSource::TokenSource(AuthFile file, std::string resource, ServiceSettings settings)
    : file_(std::move(file)), resource_(std::move(resource)), settings_(std::move(settings)) {}

platform::Result<std::string> TokenSource::Token() {
  // Held across the network request, so concurrent callers wait for one refresh and then reuse its
  // token.
  std::lock_guard lk(mu_);
  // Taken before the request, so time spent waiting for the reply counts against the token's
  // lifetime. The steady clock keeps wall-clock changes from affecting renewal.
  auto now = std::chrono::steady_clock::now();
  if (!token_.empty() && now < renewAt_) return token_;
  std::string endpoint = file_.ActiveDirectoryEndpoint.empty() ? settings_.LoginEndpoint : file_.ActiveDirectoryEndpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // The token request takes the same connect-to and trust settings as the service's.
  const std::string tokenEndpoint = endpoint + "/" + file_.TenantID + "/oauth2/token";
  std::string body = "grant_type=client_credentials&client_id=" + QueryEscape(file_.ClientID);
  if (!file_.ClientSecret.empty()) {
    body += "&client_secret=" + QueryEscape(file_.ClientSecret);
  } else {
    // The certificate is loaded once and kept, so a file replaced later is not picked up by this
    // object. A failed load leaves cert_ empty and is tried again on the next call.
    if (!cert_) {
      auto c = LoadClientCertificate(file_.ClientCertificate, file_.ClientCertificatePassword);
      if (!c) return platform::fail(kTokenError, "adal: " + c.error().text());
      cert_ = std::move(*c);
    }
    // Built anew for each token request because an assertion is short-lived. Its audience is the
    // very URL the form is posted to.
    auto assertion = ClientAssertion(*cert_, file_.ClientID, tokenEndpoint, std::chrono::system_clock::now());
    if (!assertion) return platform::fail(kTokenError, "adal: " + assertion.error().text());
    body += "&client_assertion_type=" + QueryEscape("urn:ietf:params:oauth:client-assertion-type:jwt-bearer") +
            "&client_assertion=" + QueryEscape(*assertion);
  }
  body += "&resource=" + QueryEscape(resource_);
  auto r = PostForm(tokenEndpoint, body, settings_);
  if (!r) return platform::fail(kTokenError, "adal: Refresh request failed. " + r.error().text());
  if (r->StatusCode != 200)
    return platform::fail(kTokenError, platform::Sprintf("adal: Refresh request failed. Status Code = '%d'. Response body: %s",
                                                         r->StatusCode, r->Body));
  auto j = nlohmann::json::parse(r->Body, nullptr, false);
  if (j.is_discarded() || !j.contains("access_token") || !j["access_token"].is_string())
    return platform::fail(kTokenError, "adal: token response has no access_token");
  token_ = j["access_token"].get<std::string>();
  // Used when the reply gives no lifetime. The field is accepted as a string or a number; text
  // that is not a number becomes 0.
  long long expires = 3600;
  if (j.contains("expires_in")) {
    if (j["expires_in"].is_string()) expires = std::atoll(j["expires_in"].get<std::string>().c_str());
    else if (j["expires_in"].is_number()) expires = j["expires_in"].get<long long>();
  }
  // A lifetime of 3600 seconds gives renewal after 3300. With 300 or less the result is now, so
  // the token is returned this once and the next call requests another.
  renewAt_ = now + std::chrono::seconds(std::max(0LL, expires - 300));
  return token_;
}

Authorizer TokenSource::WithAuthorization() {
  // Captures this, not a copy, so all callbacks share one cached token; the TokenSource must
  // outlive them. Token() runs on every request, which is how a renewed token reaches later ones.
  return [this](PreparedRequest r) -> platform::Result<PreparedRequest> {
    auto t = Token();
    if (!t) return std::unexpected(t.error());
    if (!r.Headers.Has("x-ms-date")) r.Headers.Set("x-ms-date", HTTPDate(std::chrono::system_clock::now()));
    r.Headers.Set("Authorization", "Bearer " + *t);
    return r;
  };
}

}  // namespace registry::plugins::azure::azureadl2
