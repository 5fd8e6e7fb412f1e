// Sandbox stand-in for /usr/libexec/PlistBuddy.
//
// Supports exactly one command: `PlistBuddy -c "Print :Key[:Sub...]" FILE`,
// for XML and binary property lists. Prints the value and a newline with
// status 0; a missing file, an unreadable list or a missing entry prints a
// message and gives status 1. Everything else is refused with status 1.
#include <plist/plist.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kFailure = 1;

// Cuts the entry at each colon after dropping its first character. Empty parts are kept: ":A::B"
// gives "A", "" and "B", and the empty one is then looked up like the others. The entry must hold
// at least one character, since substr(1) throws on an empty view; main passes on only entries
// that start with a colon.
std::vector<std::string> splitEntryPath(std::string_view entry) {
  // ":A:B" names key B inside dictionary A; a leading ':' is the root.
  std::vector<std::string> parts;
  std::string current;
  for (char c : entry.substr(1)) {
    if (c == ':') {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(current);
  return parts;
}

// Goes down one level for each part. The node returned still belongs to the root's tree: it must
// not be freed by itself, nor used once the root is freed.
std::optional<plist_t> lookUp(plist_t root, const std::vector<std::string>& parts) {
  plist_t node = root;
  for (const std::string& part : parts) {
    if (node == nullptr) return std::nullopt;
    switch (plist_get_node_type(node)) {
      case PLIST_DICT:
        node = plist_dict_get_item(node, part.c_str());
        break;
      case PLIST_ARRAY: {
        char* end = nullptr;
        const unsigned long index = std::strtoul(part.c_str(), &end, 10);
        // The whole part must be a number below the array's size: with three elements "2" is
        // taken, while "3" and "2x" are refused. The empty part needs its own test, since strtoul
        // reads it as 0 and leaves end at the terminator.
        if (part.empty() || *end != '\0' || index >= plist_array_get_size(node)) return std::nullopt;
        node = plist_array_get_item(node, static_cast<uint32_t>(index));
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // Catches a last part that was not found, which the test at the top of the loop no longer sees.
  if (node == nullptr) return std::nullopt;
  return node;
}

// Takes over a string that libplist allocated: it is copied and freed, so the caller must not use
// the pointer again. Null gives an empty string.
std::string takeString(char* text) {
  std::string result = text != nullptr ? text : "";
  std::free(text);
  return result;
}

// Writes the value with no newline after it; the caller adds that. An opening brace continues the
// current line, so only entries and the closing brace are indented: at depth 1 they start after 8
// and 4 spaces.
void printNode(std::ostream& out, plist_t node, int depth) {
  const std::string indent(static_cast<size_t>(depth) * 4, ' ');
  switch (plist_get_node_type(node)) {
    case PLIST_STRING:
    case PLIST_KEY: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      out << takeString(text);
      break;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      out << value;
      break;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      out << value;
      break;
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      out << (value != 0 ? "true" : "false");
      break;
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      out.write(bytes, static_cast<std::streamsize>(length));
      std::free(bytes);
      break;
    }
    case PLIST_DICT: {
      out << "Dict {\n";
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        // Past the last entry the iterator hands out a null value, which ends the loop.
        if (value == nullptr) {
          std::free(key);
          break;
        }
        out << indent << "    " << takeString(key) << " = ";
        printNode(out, value, depth + 1);
        out << "\n";
      }
      std::free(it);
      out << indent << "}";
      break;
    }
    case PLIST_ARRAY: {
      out << "Array {\n";
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        out << indent << "    ";
        printNode(out, plist_array_get_item(node, i), depth + 1);
        out << "\n";
      }
      out << indent << "}";
      break;
    }
    default:
      out << "(unsupported value)";
      break;
  }
}

int usage() {
  std::cerr << "Usage: PlistBuddy -c \"Print :Key\" <file>\n"
               "(this sandbox's PlistBuddy supports only the Print command)\n";
  return kFailure;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "-c") return usage();
  const std::string_view command = argv[2];
  const std::string path = argv[3];

  // The space is part of the match, so "Print" alone is refused as unrecognized.
  constexpr std::string_view kPrint = "Print ";
  if (command.substr(0, kPrint.size()) != kPrint) {
    std::cerr << "Unrecognized Command: " << command << "\n";
    return kFailure;
  }
  std::string_view entry = command.substr(kPrint.size());
  while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
  if (entry.empty() || entry.front() != ':') {
    std::cerr << "Print: Invalid Entry Path \"" << entry << "\"\n";
    return kFailure;
  }

  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::cerr << "File Doesn't Exist, Will Create: " << path << "\n"
              << "Print: Entry, \"" << entry << "\", Does Not Exist\n";
    return kFailure;
  }
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  plist_t root = nullptr;
  // An empty file leaves root null and so ends in the same error as a list that does not parse.
  if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) {
    std::cerr << "Error Reading File: " << path << "\n";
    return kFailure;
  }

  // A lone colon needs its own case: splitEntryPath would turn it into one empty part, to be
  // looked up as a key in the root.
  const bool wholeList = entry == ":";
  const std::optional<plist_t> node = wholeList ? std::optional<plist_t>(root) : lookUp(root, splitEntryPath(entry));
  if (!node) {
    std::cerr << "Print: Entry, \"" << entry << "\", Does Not Exist\n";
    plist_free(root);
    return kFailure;
  }
  std::ostringstream text;
  printNode(text, *node, 0);
  std::cout << text.str() << "\n";
  plist_free(root);
  return 0;
}
