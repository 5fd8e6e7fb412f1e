// Sandbox stand-in for /usr/bin/codesign.
//
//   codesign --verify [--deep] [--strict] [-R REQUIREMENT] BUNDLE
// Checks the sandbox's simulated signature, which sandbox/make-release
// --sign TEAM writes into BUNDLE/Contents/_CodeSignature/CodeResources:
//   morvane-sandbox-signature 1
//   identifier <bundle identifier>
//   team <team identifier>
//   file <SHA-256 of the file, or of a link's target text> <path in the bundle>
// one "file" line for every file and symbolic link in the bundle but that one.
// Statuses as codesign's: 0 valid (and the requirement met); 1 not signed, a
// file changed, added or missing, or a requirement it cannot read; 3 validly
// signed but not meeting the requirement. REQUIREMENT, "=" followed by the
// text, is understood in the one form the installer asks for:
//   anchor apple generic and identifier "ID" and certificate leaf[subject.OU] = "TEAM"
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

constexpr int kInvalid = 1;
constexpr int kUsage = 2;
constexpr int kRequirementNotMet = 3;
constexpr std::string_view kSealName = "Contents/_CodeSignature/CodeResources";

std::string hexSha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

std::optional<std::string> contentsOf(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Every file and link of the bundle but the seal, with its digest.
std::optional<std::map<std::string, std::string>> bundleDigests(const fs::path& bundle) {
  std::map<std::string, std::string> digests;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(bundle, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const fs::path& path = it->path();
    const std::string relative = path.lexically_relative(bundle).string();
    if (relative == kSealName) continue;
    if (it->is_symlink()) {
      digests[relative] = hexSha256(fs::read_symlink(path).string());
    } else if (it->is_regular_file()) {
      const auto bytes = contentsOf(path);
      if (!bytes) return std::nullopt;
      digests[relative] = hexSha256(*bytes);
    } else if (!it->is_directory()) {
      return std::nullopt;
    }
  }
  if (error) return std::nullopt;
  return digests;
}

struct Seal {
  std::string identifier;
  std::string team;
  std::map<std::string, std::string> files;
};

std::optional<Seal> readSeal(const fs::path& bundle) {
  std::ifstream file(bundle / kSealName);
  if (!file) return std::nullopt;
  std::string line;
  if (!std::getline(file, line) || line != "morvane-sandbox-signature 1") return std::nullopt;
  Seal seal;
  while (std::getline(file, line)) {
    if (line.starts_with("identifier ")) {
      seal.identifier = line.substr(11);
    } else if (line.starts_with("team ")) {
      seal.team = line.substr(5);
    } else if (line.starts_with("file ") && line.size() > 5 + 64 + 1) {
      seal.files[line.substr(5 + 64 + 1)] = line.substr(5, 64);
    } else {
      return std::nullopt;
    }
  }
  return seal;
}

}  // namespace

int main(int argc, char** argv) {
  bool verify = false;
  std::optional<std::string> requirement;
  std::optional<std::string> bundleArgument;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--verify" || argument == "-v") {
      verify = true;
    } else if (argument == "--deep" || argument == "--strict") {
    } else if (argument == "-R" && i + 1 < argc) {
      requirement = argv[++i];
    } else if (argument.starts_with("-R")) {
      requirement = std::string(argument.substr(2));
    } else if (!argument.starts_with("-") && !bundleArgument) {
      bundleArgument = std::string(argument);
    } else {
      std::cerr << "codesign: this sandbox's codesign takes only --verify [--deep] [--strict] [-R REQ] PATH\n";
      return kUsage;
    }
  }
  if (!verify || !bundleArgument) {
    std::cerr << "Usage: codesign --verify [--deep] [--strict] [-R requirement] path\n";
    return kUsage;
  }
  const fs::path bundle = *bundleArgument;
  const std::string& name = *bundleArgument;

  std::optional<std::pair<std::string, std::string>> wanted;
  if (requirement) {
    static const std::regex form(
        R"re(^=anchor apple generic and identifier "([^"]*)" and certificate leaf\[subject\.OU\] = "([^"]*)"$)re");
    std::smatch match;
    if (!std::regex_match(*requirement, match, form)) {
      std::cerr << "codesign: couldn't parse requirement: " << *requirement << "\n";
      return kInvalid;
    }
    wanted = std::make_pair(match[1].str(), match[2].str());
  }

  struct stat info;
  if (lstat(bundle.c_str(), &info) != 0) {
    std::cerr << name << ": No such file or directory\n";
    return kInvalid;
  }
  const auto seal = readSeal(bundle);
  if (!seal) {
    std::cerr << name << ": code object is not signed at all\n";
    return kInvalid;
  }
  const auto digests = bundleDigests(bundle);
  if (!digests || *digests != seal->files) {
    std::cerr << name << ": a sealed resource is missing or invalid\n";
    return kInvalid;
  }
  if (wanted && (seal->identifier != wanted->first || seal->team != wanted->second)) {
    std::cerr << name << ": valid on disk\n" << name << ": satisfies its Designated Requirement\n"
              << "test-requirement: code failed to satisfy specified code requirement(s)\n";
    return kRequirementNotMet;
  }
  std::cerr << name << ": valid on disk\n" << name << ": satisfies its Designated Requirement\n";
  if (wanted) std::cerr << name << ": explicit requirement satisfied\n";
  return 0;
}
