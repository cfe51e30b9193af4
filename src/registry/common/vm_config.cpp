// The template configuration file (YAML) read into the shared VMConfig record. Scalars are
// taken by the field's type: any scalar fills a text field with its text, integers and
// booleans must parse as such; free-form maps keep YAML's own scalar types.
#include <yaml-cpp/yaml.h>

#include <cstdlib>

#include "registry/common/common.hpp"

namespace registry::common {

namespace {

using platform::Any;

// Thrown by the helpers below and caught in ParseVMConfig, so a wrong type at whatever depth gives
// up the whole record instead of returning it half filled.
struct Bad {
  std::string text;
};

// Absent and null both give empty text. A scalar is returned as written, whatever it looks like:
// `ram: 2048` gives "2048".
std::string Str(const YAML::Node& n, const char* key) {
  if (!n || n.IsNull()) return "";
  if (!n.IsScalar()) throw Bad{std::string("yaml: cannot unmarshal !!") + (n.IsMap() ? "map" : "seq") + " into string (" + key + ")"};
  return n.Scalar();
}

// The whole scalar has to convert: `cores: 4` gives 4, while `cores: 4x` throws with the text and
// the key in the message. An absent or null key counts as 0.
int64_t Int(const YAML::Node& n, const char* key) {
  if (!n || n.IsNull()) return 0;
  int64_t v = 0;
  if (!n.IsScalar() || !YAML::convert<int64_t>::decode(n, v))
    throw Bad{std::string("yaml: cannot unmarshal ") + (n.IsScalar() ? "!!str `" + n.Scalar() + "`" : "a collection") +
              " into int64 (" + key + ")"};
  return v;
}

// Takes the spellings yaml-cpp knows, such as true, yes and on; a number such as 1 is none of them
// and throws.
bool Bool(const YAML::Node& n, const char* key) {
  if (!n || n.IsNull()) return false;
  bool v = false;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v))
    throw Bad{std::string("yaml: cannot unmarshal ") + (n.IsScalar() ? "!!str `" + n.Scalar() + "`" : "a collection") +
              " into bool (" + key + ")"};
  return v;
}

// Lets absent and null nodes through as well as mappings, so a caller still tests IsMap before it
// reads keys. Without this check a scalar or a list in that place would be skipped as if the key
// were absent.
void NeedMap(const YAML::Node& n, const char* key) {
  if (n && !n.IsNull() && !n.IsMap()) throw Bad{std::string("yaml: cannot unmarshal into a mapping (") + key + ")"};
}
void NeedSeq(const YAML::Node& n, const char* key) {
  if (n && !n.IsNull() && !n.IsSequence()) throw Bad{std::string("yaml: cannot unmarshal into a list (") + key + ")"};
}

// A scalar with YAML's plain resolution: null, booleans, integers, floats, else text.
Any ToAny(const YAML::Node& n) {
  if (!n || n.IsNull()) return Any();
  if (n.IsScalar()) {
    const std::string& s = n.Scalar();
    if (n.Tag() == "!") return Any(s);  // quoted: always text
    bool b;
    int64_t i;
    double d;
    if (s == "~" || s == "null" || s == "Null" || s == "NULL") return Any();
    // The order decides the type. Integers come before floats because "1" would parse as both: 1
    // becomes an integer, 1.5 fails there and becomes a double, and yes has already become a
    // boolean.
    if (YAML::convert<bool>::decode(n, b)) return Any(b);
    if (YAML::convert<int64_t>::decode(n, i)) return Any(i);
    if (YAML::convert<double>::decode(n, d)) return Any(d);
    return Any(s);
  }
  if (n.IsSequence()) {
    Any::Array a;
    for (const auto& e : n) a.push_back(ToAny(e));
    return Any(std::move(a));
  }
  Any::Object o;
  for (const auto& kv : n) o[kv.first.Scalar()] = ToAny(kv.second);
  return Any(std::move(o));
}

// Converts the values as ToAny does but returns the bare map that the record's fields hold. Null
// gives an empty map, so a null entry in hard_drives still adds an empty drive.
std::map<std::string, Any> ToDict(const YAML::Node& n, const char* key) {
  NeedMap(n, key);
  std::map<std::string, Any> out;
  if (!n || n.IsNull()) return out;
  for (const auto& kv : n) out[kv.first.Scalar()] = ToAny(kv.second);
  return out;
}

}  // namespace

platform::Result<cent_common::VMConfig> ParseVMConfig(std::string_view text) {
  cent_common::VMConfig c;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root || root.IsNull()) return c;
    if (!root.IsMap()) return platform::fail(kYAMLError, "yaml: cannot unmarshal the document into VMConfig");
    c.UUID = Str(root["uuid"], "uuid");
    c.Description = Str(root["description"], "description");
    c.Name = Str(root["name"], "name");
    c.Version = Int(root["version"], "version");
    NeedMap(root["firmware"], "firmware");
    if (auto f = root["firmware"]; f && f.IsMap()) c.Firmware.Type = Str(f["type"], "type");
    NeedMap(root["usb"], "usb");
    if (auto u = root["usb"]; u && u.IsMap()) {
      c.USB.Host = Int(u["host"], "host");
      c.USB.PCISlot = Int(u["pci_slot"], "pci_slot");
      c.USB.Tablet = Int(u["tablet"], "tablet");
    }
    c.RAM = Str(root["ram"], "ram");
    NeedMap(root["display"], "display");
    if (auto d = root["display"]; d && d.IsMap()) c.Display.FramBuffer = ToDict(d["frame_buffer"], "frame_buffer");
    c.NVRAM = Bool(root["nvram"], "nvram");
    NeedSeq(root["hard_drives"], "hard_drives");
    if (auto hd = root["hard_drives"]; hd && hd.IsSequence())
      for (const auto& e : hd) c.HardDrives.push_back(ToDict(e, "hard_drives"));
    NeedSeq(root["network_cards"], "network_cards");
    if (auto nc = root["network_cards"]; nc && nc.IsSequence()) {
      for (const auto& e : nc) {
        NeedMap(e, "network_cards");
        cent_common::NetworkCard card;
        // A null entry skips this block but is still pushed below with the card's default fields,
        // so the cards match the list in number and order. The rules further down are treated the
        // same way.
        if (e && e.IsMap()) {
          card.MacAddress = Str(e["mac_address"], "mac_address");
          card.Mode = Str(e["mode"], "mode");
          card.PCISlot = Int(e["pci_slot"], "pci_slot");
          NeedSeq(e["port_forwarding_rules"], "port_forwarding_rules");
          if (auto rules = e["port_forwarding_rules"]; rules && rules.IsSequence()) {
            for (const auto& r : rules) {
              NeedMap(r, "port_forwarding_rules");
              cent_common::PortForwardingRule rule;
              if (r && r.IsMap()) {
                // The file's words differ from the record's: `guest_port: 22` with `host_port:
                // 2222` gives VmPort 22 and NodePort 2222. Exchanging the two would turn the
                // forwarding round.
                rule.VmPort = Int(r["guest_port"], "guest_port");
                rule.NodePort = Int(r["host_port"], "host_port");
                rule.Protocol = Str(r["protocol"], "protocol");
                rule.Name = Str(r["rule_name"], "rule_name");
              }
              card.PortForwardingRules.push_back(std::move(rule));
            }
          }
        }
        c.NetworkCards.push_back(std::move(card));
      }
    }
    c.StateFile = Str(root["state_file"], "state_file");
    NeedMap(root["cpu"], "cpu");
    if (auto cpu = root["cpu"]; cpu && cpu.IsMap()) c.CPU.Cores = Int(cpu["cores"], "cores");
  } catch (const Bad& b) {
    // Bad does not derive from YAML::Exception, so it needs this handler of its own; without it a
    // type mismatch would leave the function as an exception.
    return platform::fail(kYAMLError, b.text);
  } catch (const YAML::Exception& e) {
    return platform::fail(kYAMLError, std::string("yaml: ") + e.what());
  }
  return c;
}

}  // namespace registry::common
