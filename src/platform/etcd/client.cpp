// The etcd client's connection set-up: channels, credentials, the completion-queue thread,
// per-call preparation and teardown. The calls themselves are in the client_*.cpp sources.
#include "platform/errors/try.hpp"
#include "platform/etcd/client_impl.hpp"

#include <pthread.h>

#include <fstream>
#include <sstream>

#include <absl/synchronization/mutex.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

namespace platform::etcd {

std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  for (size_t i = end.size(); i > 0; --i) {
    unsigned char c = static_cast<unsigned char>(end[i - 1]);
    if (c < 0xff) {
      end[i - 1] = static_cast<char>(c + 1);
      end.resize(i);
      return end;
    }
  }
  return std::string(1, '\0');
}

RangeRequest RangeRequest::Prefix(std::string_view prefix) {
  RangeRequest r;
  r.key = prefix.empty() ? std::string(1, '\0') : std::string(prefix);
  r.range_end = PrefixRangeEnd(prefix);
  return r;
}

Result<TlsConfig> TlsConfig::FromFiles(const std::string& ca_file, const std::string& cert_file,
                                       const std::string& key_file) {
  auto read = [](const std::string& path, std::string* out) -> Status {
    if (path.empty()) return ok();
    std::ifstream f(path, std::ios::binary);
    if (!f) return fail(kConfigError, "open " + path + ": cannot read file");
    std::ostringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    return ok();
  };
  TlsConfig t;
  KOVA_TRY(read(ca_file, &t.ca_pem));
  KOVA_TRY(read(cert_file, &t.cert_pem));
  KOVA_TRY(read(key_file, &t.key_pem));
  return t;
}

}  // namespace platform::etcd

namespace platform::etcd::detail {

ClientImpl::~ClientImpl() {
  Close();
  // No call is in flight any more (callers hold the client); the watch stream has finished.
  cq_.Shutdown();
  if (cq_thread_.joinable()) cq_thread_.join();
}

platform::Status ClientImpl::Init() {
  // gRPC's locks are absl mutexes; Debian's absl keeps a lock-order graph for every one of
  // them (a debugging aid) unless told not to, which costs a graph update per lock and
  // unlock on every call.
  static std::once_flag absl_mode;
  std::call_once(absl_mode, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
  cq_thread_ = std::thread([this] {
    // Named, so that a profile or /proc tells its share of the process's CPU.
    pthread_setname_np(pthread_self(), "etcd-cq");
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) static_cast<CqTag*>(tag)->Proceed(ok);
  });
  if (cfg_.endpoints.empty()) return fail(kConfigError, "etcdclient: no available endpoints");
  if (cfg_.tls && cfg_.tls->skip_verify) {
    // gRPC's TLS credentials with a verifier that accepts every server certificate.
    grpc::experimental::TlsChannelCredentialsOptions o;
    o.set_verify_server_certs(false);
    o.set_check_call_host(false);
    o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    if (!cfg_.tls->cert_pem.empty() && !cfg_.tls->key_pem.empty()) {
      std::vector<grpc::experimental::IdentityKeyCertPair> pairs{{cfg_.tls->key_pem, cfg_.tls->cert_pem}};
      o.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(pairs));
      o.watch_identity_key_cert_pairs();
    }
    creds_ = grpc::experimental::TlsCredentials(o);
  } else if (cfg_.tls) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = cfg_.tls->ca_pem;
    o.pem_cert_chain = cfg_.tls->cert_pem;
    o.pem_private_key = cfg_.tls->key_pem;
    creds_ = grpc::SslCredentials(o);
  } else {
    creds_ = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args = BaseArgs();
  if (cfg_.tls) {
    std::string name = cfg_.tls->server_name;
    if (name.empty()) name = ParseEndpoint(cfg_.endpoints.front()).host;
    args.SetSslTargetNameOverride(name);
  }
  main_ = std::make_unique<Stubs>(grpc::CreateCustomChannel(MainTarget(cfg_.endpoints), creds_, args));
  // The key-value calls get a connection of their own: on the shared one, the watch
  // stream's reads held the connection's lock while callers queued their requests behind it,
  // and gRPC then handed those writes to a thread of its own.
  grpc::ChannelArguments kv_args = args;
  kv_args.SetInt("kova.kv_channel", 1);
  kv_ = std::make_unique<Stubs>(grpc::CreateCustomChannel(MainTarget(cfg_.endpoints), creds_, kv_args));
  if (!cfg_.username.empty()) {
    CallOptions o;
    o.timeout = cfg_.dial_timeout;
    if (auto s = Login(o); !s) return s;
  }
  StartWatches();
  StartKeepAlives();
  return ok();
}

grpc::ChannelArguments ClientImpl::BaseArgs() const {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // Reconnect fast (first retry after 100 ms, at most 1 s apart). gRPC takes its "minimum
  // reconnect backoff" as the least time a connection attempt (TCP, TLS, the first HTTP/2
  // settings) may take; a small value there makes every attempt to a slow remote member
  // fail, so it stays at a connect time-out of kConnectTimeoutMs.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kConnectTimeoutMs);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // gRPC's retry layer stays on: it repeats, unseen, a call that never reached the member
  // (a connection going away as the call starts). The bandwidth probe pings cost a write
  // and a wake-up on small unary calls and buy nothing on them.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (cfg_.keepalive_time.ns > 0) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, int(cfg_.keepalive_time.ns / 1000000));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  }
  return args;
}

void ClientImpl::Prepare(grpc::ClientContext& ctx, const CallOptions& opt) const {
  if (opt.deadline) ctx.set_deadline(*opt.deadline);
  else if (opt.timeout.ns > 0) ctx.set_deadline(platform::AddSat(Clock::now(), opt.timeout));
  ctx.set_wait_for_ready(!opt.fail_fast);
  std::shared_lock lk(token_mu_);
  if (!token_.empty()) ctx.AddMetadata("token", token_);
}

void ClientImpl::Close() {
  if (closed_.exchange(true)) return;
  StopWatches();
  StopKeepAlives();
}

}  // namespace platform::etcd::detail

namespace platform::etcd {

using detail::ClientImpl;

Result<std::shared_ptr<Client>> Client::New(const ClientConfig& config) {
  auto c = std::make_shared<ClientImpl>(config);
  if (auto s = c->Init(); !s) {
    c->Close();
    return std::unexpected(s.error());
  }
  return std::shared_ptr<Client>(c);
}

}  // namespace platform::etcd
