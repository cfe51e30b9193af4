/*
 * Issues one-time secrets encrypted to a stored public key, and later trades such a secret for
 * user data. GetToken reads the key, checks its expiry and has createNewToken record the secret
 * before its encrypted form is returned; GetUserData takes that record out, so a secret works
 * once, and then calls the user data function. tokens_ finds a secret by identifier and text,
 * while issued_ lists secrets in order of issue for the sweep, both under lock_. Opened public
 * keys are cached under a mutex of their own, and key administration goes through KeyManager.
 */
#include "tap/tap.hpp"

#include "auth/credentials.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"
#include "utils/utils.hpp"

namespace tap {

platform::Error TapServerError() { return platform::Error(kTapServerError, "Internal Server Error"); }
platform::Error TapUserError() { return platform::Error(kTapUserError, "Bad Request"); }
platform::Error TapKeyExpiredError() { return platform::Error(kTapKeyExpiredError, "Key Expired"); }
platform::Error TapTokenDoesNotExist() { return platform::Error(kTapTokenDoesNotExist, "token does not exist"); }

Manager::Manager(std::shared_ptr<keys::KeyBackend> backend, Clock clock)
    : keyManager_(std::move(backend)), clock_(clock ? std::move(clock) : Clock([] { return platform::Time::Now(); })) {
  // A default keeps userDataFunc_ callable from the start; until it is replaced, a valid secret
  // yields the text "null".
  userDataFunc_ = [](const std::string&) -> platform::Result<std::string> {
    sevlog::Warning("TAP: no user func supplied for TAP");
    return std::string("null");
  };
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<keys::KeyBackend> backend, Clock clock) {
  return std::make_shared<Manager>(std::move(backend), std::move(clock));
}

void Manager::SetUserDataFunc(UserDataFunc f) {
  sevlog::V(2).Info("TAP: setting user data function");
  // This assignment takes no lock and neither does the call in GetUserData, so the function has to
  // be set before requests are served.
  userDataFunc_ = std::move(f);
}

platform::Result<std::string> Manager::GetToken(const std::string& id) {
  auto stored = keyManager_.Read(id);
  if (!stored) {
    sevlog::Error("TAP hand: error retrieving stored key", stored.error().text());
    // The cause goes to the log only; the caller gets a fixed code and text.
    return std::unexpected(TapServerError());
  }
  if (!*stored) {
    sevlog::Error("TAP hand: no such key ", id);
    return std::unexpected(TapUserError());
  }
  if ((*stored)->IsExpiredAt(clock_())) {
    sevlog::Error("TAP hand: key expired");
    return std::unexpected(TapKeyExpiredError());
  }
  auto token = createNewToken(**stored);
  if (!token) {
    sevlog::Error("TAP hand: error generating token", token.error().text());
    return std::unexpected(TapServerError());
  }
  return token;
}

platform::Result<std::string> Manager::createNewToken(const keys::AuthKey& key) {
  sevlog::V(2).Infof("TAP: creating new token for key %s", key.Id);
  auto secret = utils::MakeRandomStringWithLength(20);
  if (!secret) return platform::fail(secret.error());
  auto pub = publicKeyFor(key);
  if (!pub) return platform::fail(pub.error());
  auto sealed = (*pub)->Encrypt(*secret);
  if (!sealed) return platform::fail(sealed.error());
  std::string token = auth::Base64Encode(*sealed);
  platform::Time now = clock_();
  platform::Time deadline = now.Add(kSecretLifetime);
  // The encryption is finished before the lock is taken, so it holds up no other request, and a
  // failed one leaves no secret recorded.
  std::lock_guard lk(lock_);
  sweepLocked(now);
  tokens_[key.Id][*secret] = deadline;
  // Each entry gets the same lifetime, so the queue is close to deadline order and the sweep can
  // stop at the first live one.
  issued_.push_back({deadline, key.Id, *secret});
  return token;
}

platform::Result<std::shared_ptr<keys::OAEPKey>> Manager::publicKeyFor(const keys::AuthKey& key) {
  {
    std::lock_guard lk(openKeysMu_);
    auto it = openKeys_.find(key.Id);
    // The stored key is compared as well as the identifier, so a key replaced under the same id is
    // opened afresh instead of being served from the cache.
    if (it != openKeys_.end() && it->second.first == key.PublicKey) return it->second.second;
  }
  // The key is opened without the lock. Two threads may both open the same one; the later
  // assignment stays cached, and the shared_ptr keeps the other alive for its user.
  auto made = keys::FromPublic(key.PublicKey);
  if (!made) return platform::fail(made.error());
  auto opened = std::make_shared<keys::OAEPKey>(std::move(*made));
  std::lock_guard lk(openKeysMu_);
  // A new identifier arriving at a full cache empties it entirely, while replacing an existing
  // entry does not, as that adds nothing. Keys in use survive through their shared_ptr.
  if (openKeys_.size() >= kMaxOpenKeys && !openKeys_.contains(key.Id)) openKeys_.clear();
  openKeys_[key.Id] = {key.PublicKey, opened};
  return opened;
}

void Manager::sweepLocked(const platform::Time& now) {
  // The test is strict, as in GetUserData: a secret is still good at the exact instant of its
  // deadline.
  while (!issued_.empty() && now.After(issued_.front().deadline)) {
    auto& front = issued_.front();
    auto it = tokens_.find(front.id);
    // A redeemed secret has already left tokens_, so its queue entry is just dropped.
    if (it != tokens_.end()) {
      auto s = it->second.find(front.secret);
      // The same secret text issued again (never in practice) keeps its later deadline.
      if (s != it->second.end() && !s->second.After(front.deadline)) it->second.erase(s);
    }
    // front refers into the queue, so the pop has to come after its last use.
    issued_.pop_front();
  }
}

platform::Result<std::string> Manager::GetUserData(const std::string& id, const std::string& secret) {
  sevlog::V(2).Infof("TAP: validating token for %s", id);
  bool present = false;
  {
    std::lock_guard lk(lock_);
    auto it = tokens_.find(id);
    // Neither the sweep nor a redemption erases an identifier's own entry, so a used secret ends
    // in "token does not exist" below, while this branch is for identifiers without an entry.
    if (it == tokens_.end()) {
      sevlog::Error("TAP shake error: ", "no such id");
      return std::unexpected(TapServerError());
    }
    auto s = it->second.find(secret);
    if (s != it->second.end()) {
      // A secret past its deadline is gone, whether or not a sweep has removed it yet.
      present = !clock_().After(s->second);
      // Erased under the same lock as the look-up, expired or not, so two simultaneous calls with
      // one secret cannot both succeed.
      it->second.erase(s);
    }
  }
  if (!present) return std::unexpected(TapTokenDoesNotExist());
  // Runs after lock_ is released, so a slow function does not block other requests. The secret is
  // already spent by now; if the function fails, the client needs a new token.
  auto value = userDataFunc_(id);
  if (!value) {
    sevlog::Errorf("TAP shake: failed getting user data: %s", value.error().text());
    return std::unexpected(TapServerError());
  }
  return value;
}

platform::Result<keys::Key> Manager::CreateNewKey(const std::string& id, platform::Duration ttl) {
  sevlog::V(2).Infof("TAP: creating new key pair %s", id);
  auto stored = keyManager_.Read(id);
  if (!stored) return platform::fail(stored.error());
  // The check is needed because Create writes through the backend's Set, which would replace the
  // existing key.
  if (*stored) return platform::fail(platform::Sprintf("key %s already exists", id));
  return keyManager_.Create(id, ttl);
}

platform::Status Manager::CreateNewKeyWithPublicKey(const std::string& id, platform::Duration ttl,
                                                    const keys::RSAPublicKey& publicKey) {
  sevlog::V(2).Infof("TAP: creating new key pair %s", id);
  // Makes no check for an existing key and so replaces it; publicKeyFor notices the changed key by
  // comparison.
  return keyManager_.CreateWithKey(id, ttl, publicKey);
}

platform::Status Manager::RemoveKey(const std::string& id) {
  sevlog::V(2).Infof("TAP: removing key pair %s", id);
  {
    // Frees the cached key. GetToken reads the store first, so a removed identifier is not served
    // from this cache.
    std::lock_guard lk(openKeysMu_);
    openKeys_.erase(id);
  }
  return keyManager_.Delete(id);
}

platform::Status Manager::UpdateKeyExpiration(const std::string& id, const platform::Time& expires) {
  sevlog::V(2).Infof("TAP: updating key %s expiration", id);
  auto stored = keyManager_.Read(id);
  if (!stored) return platform::fail(stored.error());
  if (!*stored) return platform::fail(platform::Sprintf("Key %s does not exist", id));
  // Changing a copy of the whole record keeps the public key and the creation time as they were.
  keys::AuthKey k = **stored;
  k.Expires = expires;
  return keyManager_.Update(k);
}

size_t Manager::PendingSecrets() {
  std::lock_guard lk(lock_);
  size_t n = 0;
  // Expired secrets still count until a sweep reaches them, and the sweep runs when a token is
  // created.
  for (auto& [id, secrets] : tokens_) n += secrets.size();
  return n;
}

}  // namespace tap
