// Certificates, request signatures and tokens of the fake Data Lake service (see main.go).
package main

import (
	"crypto"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/hmac"
	"crypto/rand"
	"crypto/rsa"
	"crypto/sha1"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base64"
	"encoding/json"
	"encoding/pem"
	"math/big"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
	"time"
)

func makeCerts(dir string) (tls.Certificate, error) {
	caKey, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	ca := &x509.Certificate{SerialNumber: big.NewInt(1), Subject: pkix.Name{CommonName: "adlfake test CA"},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(24 * time.Hour), IsCA: true,
		BasicConstraintsValid: true, KeyUsage: x509.KeyUsageCertSign}
	caDER, err := x509.CreateCertificate(rand.Reader, ca, ca, &caKey.PublicKey, caKey)
	if err != nil {
		return tls.Certificate{}, err
	}
	caCert, _ := x509.ParseCertificate(caDER)
	key, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	leaf := &x509.Certificate{SerialNumber: big.NewInt(2), Subject: pkix.Name{CommonName: "adlfake"},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(24 * time.Hour),
		DNSNames:    []string{"*.dfs.core.windows.net", "login.microsoftonline.com", "*.dfs.fake.test", "login.fake.test"},
		IPAddresses: []net.IP{net.ParseIP("127.0.0.1")}, KeyUsage: x509.KeyUsageDigitalSignature,
		ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth}}
	der, err := x509.CreateCertificate(rand.Reader, leaf, caCert, &key.PublicKey, caKey)
	if err != nil {
		return tls.Certificate{}, err
	}
	pemCA := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: caDER})
	if err := os.WriteFile(filepath.Join(dir, "ca.pem"), pemCA, 0644); err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, nil
}

// The service principal's certificate, for client assertions.
var principalCert *x509.Certificate

func makePrincipalCert(dir string) error {
	key, err := rsa.GenerateKey(rand.Reader, 2048)
	if err != nil {
		return err
	}
	tmpl := &x509.Certificate{SerialNumber: big.NewInt(3), Subject: pkix.Name{CommonName: clientID},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(24 * time.Hour),
		KeyUsage: x509.KeyUsageDigitalSignature}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		return err
	}
	principalCert, _ = x509.ParseCertificate(der)
	certPEM := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der})
	keyPEM := pem.EncodeToMemory(&pem.Block{Type: "RSA PRIVATE KEY", Bytes: x509.MarshalPKCS1PrivateKey(key)})
	if err := os.WriteFile(filepath.Join(dir, "sp-cert.pem"), certPEM, 0644); err != nil {
		return err
	}
	return os.WriteFile(filepath.Join(dir, "sp-key.pem"), keyPEM, 0600)
}

// Assertion identifiers already used (guarded by mu).
var usedJTI = map[string]bool{}

// Checks a client assertion against the principal's certificate and the token endpoint that
// was asked (audience https://<host><path>); "" when it is good, else why not.
func checkAssertion(assertion, audience string) string {
	parts := strings.Split(assertion, ".")
	if len(parts) != 3 || principalCert == nil {
		return "malformed assertion"
	}
	headerJSON, err1 := base64.RawURLEncoding.DecodeString(parts[0])
	claimsJSON, err2 := base64.RawURLEncoding.DecodeString(parts[1])
	sig, err3 := base64.RawURLEncoding.DecodeString(parts[2])
	if err1 != nil || err2 != nil || err3 != nil {
		return "assertion is not base64url"
	}
	var header map[string]interface{}
	var claims map[string]interface{}
	if json.Unmarshal(headerJSON, &header) != nil || json.Unmarshal(claimsJSON, &claims) != nil {
		return "assertion is not JSON"
	}
	if header["alg"] != "RS256" {
		return "alg must be RS256"
	}
	thumb := sha1.Sum(principalCert.Raw)
	if header["x5t"] != base64.RawURLEncoding.EncodeToString(thumb[:]) {
		return "x5t does not name the certificate"
	}
	digest := sha256.Sum256([]byte(parts[0] + "." + parts[1]))
	pub, ok := principalCert.PublicKey.(*rsa.PublicKey)
	if !ok || rsa.VerifyPKCS1v15(pub, crypto.SHA256, digest[:], sig) != nil {
		return "signature does not verify with the certificate"
	}
	if claims["iss"] != clientID || claims["sub"] != clientID {
		return "iss and sub must be the client id"
	}
	if claims["aud"] != audience {
		return "aud must be the token endpoint"
	}
	now := float64(time.Now().Unix())
	nbf, _ := claims["nbf"].(float64)
	exp, _ := claims["exp"].(float64)
	if nbf == 0 || exp == 0 || nbf > now+300 || exp <= now || exp > now+24*3600 {
		return "outside its validity"
	}
	jti, _ := claims["jti"].(string)
	mu.Lock()
	defer mu.Unlock()
	if jti == "" || usedJTI[jti] {
		return "jti missing or used"
	}
	usedJTI[jti] = true
	return ""
}

// ---- authorization

func authorize(r *http.Request) *svcError {
	auth := r.Header.Get("Authorization")
	switch {
	case strings.HasPrefix(auth, "SharedKey "):
		want := "SharedKey " + account + ":" + sign(r)
		if !hmac.Equal([]byte(auth), []byte(want)) {
			return &svcError{403, "AuthenticationFailed", "Server failed to authenticate the request. The MAC signature found in the HTTP request is not the same as any computed signature."}
		}
		return nil
	case strings.HasPrefix(auth, "Bearer "):
		mu.Lock()
		aud, ok := tokens[strings.TrimPrefix(auth, "Bearer ")]
		mu.Unlock()
		if !ok {
			return &svcError{401, "InvalidAuthenticationInfo", "unknown token"}
		}
		if aud != storageAudience && aud != strings.TrimSuffix(storageAudience, "/") {
			return &svcError{401, "InvalidAuthenticationInfo", "Audience validation failed. Audience did not match."}
		}
		return nil
	}
	return &svcError{401, "NoAuthenticationInformation", "Server failed to authenticate the request."}
}

// The Shared Key string to sign of the request as it arrived.
func sign(r *http.Request) string {
	h := r.Header
	length := ""
	if r.ContentLength > 0 {
		length = strconv.FormatInt(r.ContentLength, 10)
	}
	lines := []string{r.Method, h.Get("Content-Encoding"), h.Get("Content-Language"), length, h.Get("Content-MD5"),
		h.Get("Content-Type"), "", h.Get("If-Modified-Since"), h.Get("If-Match"), h.Get("If-None-Match"),
		h.Get("If-Unmodified-Since"), h.Get("Range")}
	var names []string
	values := map[string][]string{}
	for k, v := range h {
		lk := strings.ToLower(strings.TrimSpace(k))
		if strings.HasPrefix(lk, "x-ms-") {
			if _, seen := values[lk]; !seen {
				names = append(names, lk)
			}
			values[lk] = append(values[lk], v...)
		}
	}
	sort.Strings(names)
	for _, n := range names {
		lines = append(lines, n+":"+strings.Join(values[n], ","))
	}
	res := "/" + account + r.URL.EscapedPath()
	if r.URL.EscapedPath() == "" {
		res = "/" + account + "/"
	}
	q := r.URL.Query()
	var qn []string
	for k := range q {
		qn = append(qn, k)
	}
	sort.Slice(qn, func(i, j int) bool { return strings.ToLower(qn[i]) < strings.ToLower(qn[j]) })
	for _, k := range qn {
		v := append([]string(nil), q[k]...)
		sort.Strings(v)
		res += "\n" + strings.ToLower(k) + ":" + strings.Join(v, ",")
	}
	lines = append(lines, res)
	key, _ := base64.StdEncoding.DecodeString(accountKey)
	m := hmac.New(sha256.New, key)
	m.Write([]byte(strings.Join(lines, "\n")))
	return base64.StdEncoding.EncodeToString(m.Sum(nil))
}

// The token endpoint: client credentials of the configured service principal, for any
// resource; the token carries the resource it was asked for.
func serveToken(w http.ResponseWriter, r *http.Request) {
	if r.Method != "POST" || r.URL.Path != "/"+tenant+"/oauth2/token" {
		http.Error(w, `{"error":"invalid_request"}`, 400)
		return
	}
	r.ParseForm()
	why := ""
	if r.PostForm.Get("grant_type") != "client_credentials" || r.PostForm.Get("client_id") != clientID || clientID == "" {
		why = "bad client credentials"
	} else if a := r.PostForm.Get("client_assertion"); a != "" {
		if r.PostForm.Get("client_assertion_type") != "urn:ietf:params:oauth:client-assertion-type:jwt-bearer" {
			why = "bad client_assertion_type"
		} else {
			why = checkAssertion(a, "https://"+r.Host+r.URL.Path)
		}
	} else if !hmac.Equal([]byte(r.PostForm.Get("client_secret")), []byte(clientSecret)) || clientSecret == "" {
		why = "bad client credentials"
	}
	if why != "" {
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(401)
		json.NewEncoder(w).Encode(map[string]string{"error": "invalid_client", "error_description": why})
		return
	}
	b := make([]byte, 24)
	rand.Read(b)
	tok := base64.RawURLEncoding.EncodeToString(b)
	resource := r.PostForm.Get("resource")
	mu.Lock()
	tokens[tok] = resource
	mu.Unlock()
	w.Header().Set("Content-Type", "application/json")
	json.NewEncoder(w).Encode(map[string]string{"access_token": tok, "token_type": "Bearer", "expires_in": "3599",
		"expires_on": strconv.FormatInt(time.Now().Add(time.Hour).Unix(), 10), "resource": resource})
}
