#include "staging/archive_shape.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"

namespace morvane {
namespace {

using Found = stage_failure::UnsafeMemberPath::Found;

stage_failure::UnsafeMemberPath refusal(Found found, std::string member) {
  return stage_failure::UnsafeMemberPath{found, std::move(member)};
}

// A name's segments, without empty and "." ones: "a//./b/" is a, b.
std::vector<std::string> segmentsOf(std::string_view name) {
  std::vector<std::string> segments;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view segment = name.substr(0, slash);
    if (!segment.empty() && segment != ".") segments.emplace_back(segment);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return segments;
}

std::string joined(const std::vector<std::string>& segments, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) path += (i == 0 ? "" : "/") + segments[i];
  return path;
}

// A path as a file system that ignores case, or the form of its Unicode
// characters (as macOS's usually does), may take it: ASCII letters folded,
// and any segment with a byte beyond ASCII taken as one and the same. Two
// paths of one key may name one file; comparing keys errs on the side of
// refusing.
std::string keyOf(const std::vector<std::string>& segments, size_t count) {
  std::string key;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) key += '/';
    const std::string& segment = segments[i];
    const bool beyondAscii =
        std::any_of(segment.begin(), segment.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
    key += beyondAscii ? std::string("\x80") : platform::asciiLowercase(segment);
  }
  return key;
}
std::string keyOf(const std::vector<std::string>& segments) { return keyOf(segments, segments.size()); }

bool isMacMetadata(const std::vector<std::string>& segments) { return !segments.empty() && segments[0] == "__MACOSX"; }

// Every link of the archive by its path's key; a target not known (yet) is empty.
using LinkTargets = std::map<std::string, std::optional<std::string>>;

enum class Lands { inside, outside, notKnown };

// Where a link's target leads, followed lexically from the link's folder and
// through the other links it meets: it must stay below the top-level folder
// the link lies in (the top level itself for a link there).
Lands whereLinkLeads(const std::vector<std::string>& link, const std::string& target, const LinkTargets& links) {
  constexpr int kMostHops = 32;
  const size_t floor = link.size() > 1 ? 1 : 0;
  std::vector<std::string> at(link.begin(), link.end() - 1);
  std::deque<std::string> rest;
  const auto prepend = [&rest](const std::string& path) {
    const auto segments = segmentsOf(path);
    rest.insert(rest.begin(), segments.begin(), segments.end());
  };
  // A target that names a path keeps its ".." segments (segmentsOf drops "."
  // and empty ones only).
  if (target.empty() || target.front() == '/') return Lands::outside;
  prepend(target);
  int hops = 0;
  while (!rest.empty()) {
    const std::string segment = rest.front();
    rest.pop_front();
    if (segment == "..") {
      if (at.size() <= floor) return Lands::outside;
      at.pop_back();
      continue;
    }
    at.push_back(segment);
    const auto next = links.find(keyOf(at));
    if (next == links.end()) continue;
    if (++hops > kMostHops) return Lands::outside;  // a loop, or a chain no path would take
    if (!next->second) return Lands::notKnown;
    if (next->second->empty() || next->second->front() == '/') return Lands::outside;
    at.pop_back();
    prepend(*next->second);
  }
  return Lands::inside;
}

ShapeResult checkLinks(const std::vector<std::pair<std::vector<std::string>, std::string>>& paths,
                       const LinkTargets& links) {
  for (const auto& [segments, name] : paths) {
    const auto target = links.at(keyOf(segments));
    if (!target) continue;
    if (whereLinkLeads(segments, *target, links) == Lands::outside) return refusal(Found::linkLeavesBundle, name);
  }
  return {};
}

enum class Kind { folder, file, link };

Kind kindOf(const ZipMember& member) {
  if (member.isLink()) return Kind::link;
  return member.isDirectory() ? Kind::folder : Kind::file;
}

struct Expected {
  Kind kind;
  bool optional;  // under __MACOSX/
  bool seen = false;
};

// The tree walked from an open folder, never through a link: every entry must
// be expected and of its kind; each link's target is read into `links`.
ShapeResult walk(int folder, const std::string& prefix, std::map<std::string, Expected>& expected,
                 LinkTargets& links) {
  DIR* listing = fdopendir(folder);
  if (listing == nullptr) {
    close(folder);
    return refusal(Found::treeDiffers, prefix.empty() ? "." : prefix);
  }
  ShapeResult result;
  while (result.ok()) {
    // readdir gives null both at the end and on a failure; only errno tells them apart.
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) result = refusal(Found::treeDiffers, prefix.empty() ? "." : prefix);
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    const auto found = expected.find(path);
    if (found == expected.end()) {
      result = refusal(Found::treeDiffers, path);
      break;
    }
    // The entry's own type, as the listing gives it (never a link's target),
    // else from fstatat without following a link.
    struct stat info {};
    if (entry->d_type == DT_DIR) {
      info.st_mode = S_IFDIR;
    } else if (entry->d_type == DT_LNK) {
      info.st_mode = S_IFLNK;
    } else if (entry->d_type == DT_REG) {
      info.st_mode = S_IFREG;
    } else if (fstatat(dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      result = refusal(Found::treeDiffers, path);
      break;
    }
    found->second.seen = true;
    const Kind kind = found->second.kind;
    if (S_ISDIR(info.st_mode) && kind == Kind::folder) {
      const int child = openat(dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      result = child < 0 ? refusal(Found::treeDiffers, path) : walk(child, path, expected, links);
    } else if (S_ISLNK(info.st_mode) && kind == Kind::link) {
      std::string target(kLongestLinkTarget + 1, '\0');
      const ssize_t length = readlinkat(dirfd(listing), name.c_str(), target.data(), target.size());
      if (length < 0 || static_cast<size_t>(length) > kLongestLinkTarget) {
        result = refusal(Found::linkLeavesBundle, path);
      } else {
        target.resize(static_cast<size_t>(length));
        links[keyOf(segmentsOf(path))] = target;
      }
    } else if (!(S_ISREG(info.st_mode) && kind == Kind::file)) {
      result = refusal(Found::treeDiffers, path);
    }
  }
  closedir(listing);
  return result;
}

}  // namespace

ShapeResult checkMemberNames(const ZipDirectory& directory, std::string_view memberList) {
  size_t index = 0;
  while (!memberList.empty()) {
    const auto lineEnd = memberList.find('\n');
    const std::string_view line = memberList.substr(0, lineEnd);
    memberList = lineEnd == std::string_view::npos ? std::string_view() : memberList.substr(lineEnd + 1);
    if (index >= directory.members.size() || directory.members[index].name != line) {
      return refusal(Found::listsDiffer, std::string(line));
    }
    ++index;
  }
  if (index != directory.members.size()) return refusal(Found::listsDiffer, directory.members[index].name);
  return {};
}

ShapeResult checkArchiveShape(const ZipDirectory& directory) {
  LinkTargets links;
  std::map<std::string, const ZipMember*> paths;
  std::vector<std::pair<std::vector<std::string>, std::string>> linkPaths;
  for (const ZipMember& member : directory.members) {
    const auto segments = segmentsOf(member.name);
    bool climbs = false;
    for (const auto& segment : segments) climbs = climbs || segment == "..";
    if (member.name.starts_with('/') || segments.empty() || climbs) return refusal(Found::nameOutside, member.name);
    if (member.name.find('\\') != std::string::npos) return refusal(Found::backslash, member.name);
    if (member.localName != member.name) return refusal(Found::localNameDiffers, member.name);
    const std::string path = keyOf(segments);
    // One path for a link and anything else: which one stands depends on the tool.
    const auto [existing, added] = paths.emplace(path, &member);
    if (!added && (member.isLink() || existing->second->isLink())) return refusal(Found::belowLink, member.name);
    if (member.isLink()) {
      // A link's data that cannot be read here (encrypted, or stored and too
      // long for a path) is no target we let through.
      const bool compressed = member.method != 0 && (member.flags & 1) == 0;
      if (!member.storedLinkTarget && !compressed) return refusal(Found::linkLeavesBundle, member.name);
      links[path] = member.storedLinkTarget;
      linkPaths.emplace_back(segments, member.name);
    }
  }
  for (const auto& [path, member] : paths) {
    const auto segments = segmentsOf(member->name);
    for (size_t count = 1; count < segments.size(); ++count) {
      if (links.count(keyOf(segments, count)) != 0) return refusal(Found::belowLink, member->name);
    }
  }
  return checkLinks(linkPaths, links);
}

ShapeResult checkUnpackedTree(const std::filesystem::path& directory, const ZipDirectory& archive) {
  std::map<std::string, Expected> expected;
  std::vector<std::pair<std::vector<std::string>, std::string>> linkPaths;
  for (const ZipMember& member : archive.members) {
    const auto segments = segmentsOf(member.name);
    const bool optional = isMacMetadata(segments);
    for (size_t count = 1; count <= segments.size(); ++count) {
      const bool last = count == segments.size();
      const Kind kind = last ? kindOf(member) : Kind::folder;
      const std::string path = joined(segments, count);
      const auto [place, added] = expected.emplace(path, Expected{kind, optional});
      // A file that is also a folder of another member's path cannot be both.
      if (!added && place->second.kind != kind) return refusal(Found::treeDiffers, path);
    }
    if (member.isLink() && !optional) linkPaths.emplace_back(segments, member.name);
  }
  const int top = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return refusal(Found::treeDiffers, ".");
  LinkTargets links;
  if (auto walked = walk(top, "", expected, links); !walked) return walked;
  for (const auto& [path, place] : expected) {
    if (!place.seen && !place.optional) return refusal(Found::treeDiffers, path);
  }
  // Each of these links was seen (an unseen one is refused above), so walk() read its target.
  for (const auto& [segments, name] : linkPaths) {
    if (whereLinkLeads(segments, *links.at(keyOf(segments)), links) != Lands::inside) {
      return refusal(Found::linkLeavesBundle, name);
    }
  }
  return {};
}

}  // namespace morvane
