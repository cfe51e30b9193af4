// A small PKI made at test time with the openssl command line (and the JDK's keytool for the
// Java key stores): a CA, a server certificate for localhost/127.0.0.1, a client certificate
// (CN alice, O admins and devs) and the client's key pair in every store format.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tls_support {

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void Spit(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// Runs a shell command in `dir`; fails the test (and returns false) when it fails.
inline bool Run(const std::string& dir, const std::string& cmd) {
  std::string full = "cd '" + dir + "' && (" + cmd + ") >>log.txt 2>&1";
  int rc = std::system(full.c_str());
  if (rc != 0) {
    ADD_FAILURE() << "command failed (" << rc << "): " << cmd << "\n" << Slurp(dir + "/log.txt");
    return false;
  }
  return true;
}

inline std::string MakeTempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("kova-" + tag + "-XXXXXX")).string();
  char* d = mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

struct Pki {
  std::string dir;
  std::string password = "s3cret-pass";
  std::string Path(const std::string& name) const { return dir + "/" + name; }

  // Makes a CA named `ca` and certificates signed by it. kind: "server" or "client".
  bool MakeCA(const std::string& ca, const std::string& cn) {
    return Run(dir, "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ca + ".key -out " + ca +
                        ".pem -days 3 -subj '/CN=" + cn +
                        "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  }
  bool MakeCert(const std::string& name, const std::string& ca, const std::string& subj, const std::string& ext) {
    Spit(Path(name + ".ext"), ext + "\n");
    return Run(dir, "openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name + ".csr -subj '" +
                        subj + "' && openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                        ".key -CAcreateserial -days 3 -out " + name + ".pem -extfile " + name + ".ext");
  }

  // Builds everything; `javaStores` adds the JKS and JCEKS stores (keytool is slow to start).
  bool Make(bool javaStores) {
    dir = MakeTempDir("pki");
    if (dir.empty()) return false;
    const std::string pw = password;
    bool ok = MakeCA("ca", "Kova Test CA") && MakeCA("otherca", "Other CA") &&
              MakeCert("server", "ca", "/CN=localhost",
                       "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth") &&
              MakeCert("client", "ca", "/CN=alice/O=admins/O=devs", "extendedKeyUsage=clientAuth") &&
              MakeCert("nocn", "ca", "/O=nobody", "extendedKeyUsage=clientAuth") &&
              MakeCert("stranger", "otherca", "/CN=mallory/O=admins", "extendedKeyUsage=clientAuth") &&
              // Every store format of the client's key pair (with the CA as extra chain member).
              Run(dir, "cat client.pem ca.pem client.key > client-bundle.pem") &&
              Run(dir, "openssl x509 -in client.pem -outform DER -out client.der") &&
              Run(dir, "openssl pkcs8 -topk8 -in client.key -passout pass:" + pw + " -out client-enc.key") &&
              Run(dir, "openssl rsa -in client.key -aes128 -traditional -passout pass:" + pw +
                           " -out client-legacyenc.key") &&
              Run(dir, "cat client.pem client-enc.key > client-enc-bundle.pem") &&
              Run(dir, "openssl pkcs12 -export -in client.pem -inkey client.key -certfile ca.pem -passout pass:" +
                           pw + " -out client.p12") &&
              Run(dir, "openssl pkcs12 -export -legacy -in client.pem -inkey client.key -certfile ca.pem -passout pass:" +
                           pw + " -out client-legacy.p12");
    if (ok && javaStores) {
      for (std::string type : {"JKS", "JCEKS"}) {
        std::string lower = type == "JKS" ? "jks" : "jceks";
        ok = ok && Run(dir, "keytool -importkeystore -noprompt -srckeystore client.p12 -srcstoretype PKCS12 "
                            "-srcstorepass " + pw + " -destkeystore client." + lower + " -deststoretype " + type +
                            " -deststorepass " + pw + " -destkeypass " + pw + " -srcalias 1 -destalias client") &&
             Run(dir, "keytool -importcert -noprompt -keystore client." + lower + " -storetype " + type +
                          " -storepass " + pw + " -alias extra-ca -file otherca.pem");
      }
    }
    return ok;
  }

  ~Pki() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

}  // namespace tls_support
