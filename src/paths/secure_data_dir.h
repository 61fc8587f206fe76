#pragma once
// The data folder is this user's alone before anything in it is believed.
//
// Another user who can write into the data folder could plant a policy that
// lets every message through, a certificate authority, a store or its write-ahead
// log. So at start the data folder and its tls folder must be real folders (not
// links) of the effective user; one of ours that group or others may enter is
// made private. Then each file the agent trusts is looked at without following
// links: it must be ours (policy.json may also be root's, an administrator's)
// and nobody else may have been able to write it, that is, it is not writable by
// group or others while its folder was open to them. A secret that others could
// read (store, keys, host token) is made 0600.
//
// An untrusted policy.json is set aside and the defaults apply; any other
// untrusted file ends the start, naming it. The check runs once, at start.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paths {

inline constexpr std::string_view POLICY_FILE = "policy.json";
// Where an untrusted policy.json is moved, so that it stays for the user to look at.
inline constexpr std::string_view POLICY_SET_ASIDE = "policy.json.untrusted";
inline constexpr std::string_view STORE_FILE = "orvik.db";
// The tls folder's files besides the CA certificate (LOCAL_CA_FILE).
inline constexpr std::string_view CA_KEY_FILE = "orvik-local-ca.key";
inline constexpr std::string_view CA_META_FILE = "orvik-local-ca.meta.json";
inline constexpr std::string_view SERVER_CERT_FILE = "orvik-agent.pem";
inline constexpr std::string_view SERVER_KEY_FILE = "orvik-agent.key";
inline constexpr std::string_view SERVER_META_FILE = "orvik-agent.meta.json";

struct SecuredDataDir {
  // One sentence per change made or file set aside, naming it and its old mode.
  std::vector<std::string> warnings;
  // policy.json was not trusted: the default policy applies, whether or not
  // moving it to POLICY_SET_ASIDE worked.
  bool policy_set_aside = false;
};

// Checks and tightens the existing folder `dir` as described above. A refusal is
// a Permission error whose message names the folder or file and why.
core::Result<SecuredDataDir> secure_data_dir(const std::filesystem::path& dir);

}  // namespace paths
