// The archive's download as the installer makes it, with the user's cache:
// from the blocks of the archive installed last when the cache holds it and
// the release has a blockmap, else whole. Prints the seconds it took, the
// bytes the archive's progress counted, the digest, and the bytes of the
// new archive that the plan fetches (from the two blockmaps, when both read).
//
//   bench_update CACHE_FOLDER URL SIZE SHA512 [--ca EXTRA_CA.pem]

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "download/archive_download.h"
#include "download/blockmap.h"
#include "download/download_cache.h"
#include "platform/files.h"
#include "platform/main_queue.h"

namespace {

std::optional<morvane::Blockmap> blockmapIn(const std::filesystem::path& file, std::uint64_t size) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = morvane::parseBlockmap(std::as_bytes(std::span(bytes.data(), bytes.size())),
                                       morvane::defaultBlockmapLimit, size);
  if (!parsed) return std::nullopt;
  return parsed.value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: bench_update CACHE_FOLDER URL SIZE SHA512 [--ca EXTRA_CA.pem]\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::string url = argv[2];
  const std::int64_t size = std::stoll(argv[3]);
  const std::string digest = argv[4];
  const std::string ca = argc == 7 ? argv[6] : "";
  auto cache = morvane::DownloadCache::open(folder);
  if (!cache) {
    std::fprintf(stderr, "bench_update: the cache %s cannot be used\n", folder.c_str());
    return 1;
  }
  const auto previous = cache->installed();

  const auto queue = std::make_shared<morvane::platform::ManualMainQueue>();
  std::int64_t written = 0;
  std::optional<morvane::DownloadResult> result;
  const auto started = std::chrono::steady_clock::now();
  auto download = morvane::ArchiveDownload::start(
      url, size, digest, std::nullopt,
      {queue, morvane::platform::UrlSession::factory(ca), morvane::platform::temporaryDirectory(), cache},
      [&](std::int64_t bytes, std::int64_t) { written = bytes; },
      [&](morvane::DownloadResult r) { result = std::move(r); });
  queue->runUntil([&] { return result.has_value(); }, std::chrono::hours(1));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  download.reset();
  if (!result || !*result) {
    std::fprintf(stderr, "bench_update: the download failed: %s\n",
                 result ? result->error().error.localizedDescription.c_str() : "no end");
    return 1;
  }
  std::printf("seconds %.6f\nwritten %lld\nsha512 %s\n", seconds, static_cast<long long>(written),
              result->value().sha512Base64.c_str());
  // What the plan fetches, from the blockmaps the cache now holds.
  const auto kept = cache->downloadBlockmap();
  if (previous && previous->blockmap && kept) {
    const auto before = blockmapIn(*previous->blockmap, static_cast<std::uint64_t>(previous->release.sizeBytes));
    const auto after = blockmapIn(*kept, static_cast<std::uint64_t>(size));
    if (before && after) {
      std::uint64_t remote = 0;
      for (const auto& piece :
           morvane::planDifferential(*before, static_cast<std::uint64_t>(previous->release.sizeBytes), *after)) {
        if (piece.from == morvane::BlockPiece::From::remote) remote += piece.length;
      }
      std::printf("plan_remote_bytes %llu\n", static_cast<unsigned long long>(remote));
    }
  }
  return 0;
}
