// The controller with its real pieces: UrlSession against an HTTPS server on
// loopback, real files, and the stand-in PlistBuddy and ditto. The privileged
// run is recorded instead of run, since it would write to /Applications.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sys/stat.h>

#include "https_test_server.h"
#include "installer/messages.h"
#include "privileged/install_script.h"
#include "installer/installer_controller.h"
#include "platform/digest.h"
#include "platform/user.h"
#include "support/case_name.h"
#include "support/fake_tools.h"
#include "support/files.h"
#include "support/recording_view.h"
#include "support/test_product.h"
#include "support/work_folder_name.h"
#include "tls_fixture.h"

namespace morvane {
namespace {

using test_support::FakeTools;
using test_support::readFile;
using test_support::writeFile;

std::string infoPlist(const std::string& identifier, const std::string& minimumMacOS = "12.0") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "<key>CFBundleIdentifier</key><string>" + identifier + "</string>\n"
         "<key>CFBundleShortVersionString</key><string>2.0.1</string>\n"
         "<key>CFBundleExecutable</key><string>MORVANE</string>\n"
         "<key>LSMinimumSystemVersion</key><string>" + minimumMacOS + "</string>\n"
         "</dict></plist>\n";
}

// The 64-bit thin header of an arm64 executable.
const std::string kArm64Header("\xCF\xFA\xED\xFE\x0C\x00\x00\x01\x00\x00\x00\x00\x02\x00\x00\x00"
                               "\x11\x00\x00\x00\x20\x04\x00\x00\x85\x00\x20\x00\x00\x00\x00\x00",
                               32);

class ControllerRoadTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::filesystem::create_directories(temp / "tmp");
    std::filesystem::create_directories(temp / "tls");
    tls = test_support::TlsFixture::create(temp / "tls");
    server = std::make_unique<test_support::HttpsTestServer>(tls);
    server->routes().Get("/updates/latest-mac.yml", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(manifest, "text/yaml");
    });
    server->routes().Get("/updates/MORVANE-2.0.1-mac.zip",
                         [this](const httplib::Request&, httplib::Response& response) {
                           response.status = archiveStatus;
                           if (archiveStatus == 200) {
                             response.set_content(archive, "application/zip");
                           } else {
                             response.set_content("<html><body><h1>Not Found</h1></body></html>", "text/html");
                           }
                         });
    server->start();

    platform::SessionConfiguration configuration;
    configuration.additionalCAFile = tls.caCertificate.string();
    product = testProduct(server->origin());
    // PlistBuddy and ditto are the sandbox's stand-ins, zipinfo the real one
    // (Info-ZIP, as on a Mac); the privileged run is only recorded.
    tools.answers[FakeTools::zipinfo] = [](const std::vector<std::string>& arguments) {
      return run("/usr/bin/zipinfo", arguments);
    };
    tools.answers[FakeTools::plistBuddy] = [](const std::vector<std::string>& arguments) {
      return run(MORVANE_PLISTBUDDY, arguments);
    };
    // This Mac's facts from the stand-ins, with the settings this test writes.
    std::filesystem::create_directories(facts);
    for (const auto& [tool, standIn] : {std::pair{FakeTools::swVers, MORVANE_SW_VERS},
                                        std::pair{FakeTools::sysctl, MORVANE_SYSCTL}}) {
      tools.answers[tool] = [this, standIn](const std::vector<std::string>& arguments) {
        return run(standIn, arguments, std::vector<std::string>{"MORVANE_SYSTEM_FACTS=" + facts.string()});
      };
    }
    tools.answers[FakeTools::ditto] = [this](const std::vector<std::string>& arguments) -> RunResult {
      if (dittoFailures > 0) {
        --dittoFailures;
        return {1, "ditto: simulated failure"};
      }
      return run(MORVANE_DITTO, arguments);
    };
    controller = InstallerController::create(
        view, {queue, platform::UrlSession::make(configuration),
               platform::UrlSession::factory(tls.caCertificate.string()), tools.runner(), temp / "tmp", product});
  }
  void TearDown() override {
    controller.reset();
    server->stop();
  }

  // A zip of `layout` (relative path -> file contents; a path ending in "/"
  // is a folder) made with the zip command.
  std::string makeZip(const std::map<std::string, std::string>& layout) {
    const auto root = temp / "zip-root";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    for (const auto& [path, contents] : layout) {
      const auto target = root / path;
      if (path.ends_with("/")) {
        std::filesystem::create_directories(target);
      } else {
        std::filesystem::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary) << contents;
      }
    }
    const auto zipFile = temp / "archive.zip";
    std::filesystem::remove(zipFile);
    const RunResult zipped = run("/bin/sh", {"-c", "cd \"$0\" && zip -qry \"$1\" .", root.string(), zipFile.string()});
    EXPECT_EQ(zipped.status, 0) << zipped.output;
    return readFile(zipFile);
  }
  std::string goodLayoutZip(const std::string& identifier = kTestBundleId, const std::string& minimumMacOS = "12.0",
                            const std::string& executable = "#!/bin/sh\n") {
    return makeZip({{"MORVANE.app/Contents/Info.plist", infoPlist(identifier, minimumMacOS)},
                    {"MORVANE.app/Contents/MacOS/MORVANE", executable}});
  }
  // The sandbox's setting NAME (macos-version, darwin-release, processor).
  void setFact(const std::string& name, const std::string& value) { writeFile(facts / name, value + "\n"); }
  void serve(const std::string& zip, std::optional<std::string> digest = {}) {
    archive = zip;
    const auto file = temp / "digest-input";
    std::ofstream(file, std::ios::binary) << zip;
    manifest = "version: 2.0.1\nfiles:\n  - url: MORVANE-2.0.1-mac.zip\n    sha512: " +
               digest.value_or(*platform::sha512Base64(file)) + "\n    size: " + std::to_string(zip.size()) + "\n";
  }
  bool waitFor(const std::function<bool()>& done) {
    return queue->runUntil(done, std::chrono::seconds(20));
  }
  void offerAndInstall() {
    controller->fetchMetadata();
    ASSERT_TRUE(waitFor([&] { return !controller->isWorking(); }));
    ASSERT_TRUE(controller->state().release) << view.detail;
    controller->primaryAction();
    ASSERT_TRUE(waitFor([&] { return !controller->isWorking(); })) << view.status;
  }
  std::vector<std::filesystem::path> entries(const std::string& prefix) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(temp / "tmp"))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    return found;
  }

  const test_support::TemporaryFolder folder{"morvane-road-"};
  const std::filesystem::path temp = folder.path();
  const std::filesystem::path facts = temp / "facts";
  test_support::TlsFixture tls;
  std::unique_ptr<test_support::HttpsTestServer> server;
  std::string manifest;
  std::string archive;
  int archiveStatus = 200;
  int dittoFailures = 0;
  Product product;
  test_support::RecordingView view;
  std::shared_ptr<platform::ManualMainQueue> queue = std::make_shared<platform::ManualMainQueue>();
  FakeTools tools;
  std::shared_ptr<InstallerController> controller;
};

TEST_F(ControllerRoadTest, GoodReleaseReachesThePrivilegedRunWithItsScript) {
  serve(goodLayoutZip());
  offerAndInstall();
  EXPECT_EQ(view.status, messages::finishedStatus) << view.detail;

  const auto stages = entries("morvane-stage-");
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(stages[0].filename().string().size(), std::string("morvane-stage-").size() + 36);
  const auto script = stages[0] / "install.sh";
  const std::string text = readFile(script);
  const auto downloads = entries("morvane-installer-");
  ASSERT_EQ(downloads.size(), 1u);
  const auto archiveFile = downloads[0] / "MORVANE-2.0.1-mac.zip";
  ASSERT_GE(tools.calls.size(), 2u);
  EXPECT_EQ(tools.calls.back(), (std::vector<std::string>{FakeTools::open, "/Applications/MORVANE.app"}));
  EXPECT_EQ(tools.calls[tools.calls.size() - 2],
            (std::vector<std::string>{FakeTools::osascript, "-e",
                                      privilegedRunCommand(script.string(), platform::sha512Base64OfBytes(text).value(),
                                                           static_cast<std::int64_t>(text.size()),
                                                           messages::scriptTexts())}));
  EXPECT_EQ(std::ranges::count(tools.toolsCalled(), FakeTools::osascript), 1);
  const auto account = platform::currentAccount();
  ASSERT_TRUE(account);
  const InstallSource source{archiveFile.string(), platform::sha512Base64OfBytes(archive).value(),
                             static_cast<std::int64_t>(archive.size()), "MORVANE.app",
                             test_support::workFolderNameOf(text)};
  EXPECT_EQ(source.archiveSha512Base64, platform::sha512Base64(source.archivePath).value());
  EXPECT_EQ(text, installScriptText(source, product.installTarget(),
                                    {account.value().uid, account.value().gid, account.value().home},
                                    messages::scriptTexts()));
  struct stat info;
  ASSERT_EQ(stat(script.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_TRUE(std::filesystem::exists(stages[0] / "MORVANE.app/Contents/MacOS/MORVANE"));

  EXPECT_EQ(readFile(archiveFile), archive);
}

// `arrange` runs after SetUp and before the fetch; it chooses what the server sends.
struct RoadFailureCase {
  const char* name;
  std::function<void(ControllerRoadTest&)> arrange;
  std::string message;
};
void PrintTo(const RoadFailureCase& c, std::ostream* os) { *os << c.name; }

// Takes the parameter through WithParamInterface because the fixture already derives from Test;
// TestWithParam would bring in that base a second time.
class RoadFailureTest : public ControllerRoadTest, public ::testing::WithParamInterface<RoadFailureCase> {};

TEST_P(RoadFailureTest, StopsBeforeThePrivilegedRun) {
  GetParam().arrange(*this);
  offerAndInstall();
  EXPECT_EQ(view.status, messages::notFinished);
  EXPECT_EQ(view.detail, GetParam().message);
  EXPECT_EQ(view.buttonTitle, messages::retry);
  // The essential check: whichever step fails, nothing has asked for administrator rights.
  EXPECT_EQ(std::ranges::count(tools.toolsCalled(), FakeTools::osascript), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoadFailureTest,
    ::testing::Values(
        RoadFailureCase{"digest mismatch",
                        [](ControllerRoadTest& t) { t.serve(t.goodLayoutZip(), std::string(86, 'A') + "=="); },
                        messages::downloadIncomplete},
        RoadFailureCase{"404 page for the archive",
                        [](ControllerRoadTest& t) {
                          t.serve(t.goodLayoutZip());
                          t.archiveStatus = 404;
                        },
                        messages::downloadIncomplete},
        RoadFailureCase{"no zip at all",
                        [](ControllerRoadTest& t) { t.serve("this is not a zip archive"); },
                        messages::unpackFailed},
        RoadFailureCase{"no app at the top level",
                        [](ControllerRoadTest& t) {
                          t.serve(t.makeZip({{"README.txt", "hello"}}));
                        },
                        messages::noApplication},
        RoadFailureCase{"app one folder deeper",
                        [](ControllerRoadTest& t) {
                          t.serve(t.makeZip({{"MORVANE/MORVANE.app/Contents/Info.plist", infoPlist(kTestBundleId)}}));
                        },
                        messages::noApplication},
        RoadFailureCase{"wrong bundle identifier",
                        [](ControllerRoadTest& t) {
                          t.serve(t.goodLayoutZip("com.example.other"));
                        },
                        messages::identityMismatch},
        RoadFailureCase{"app for a newer macOS",
                        [](ControllerRoadTest& t) {
                          t.setFact("macos-version", "13.6");
                          t.serve(t.goodLayoutZip(kTestBundleId, "14.0"));
                        },
                        messages::appNeedsNewerMacOS("14.0", "13.6")},
        RoadFailureCase{"arm64 alone on an Intel Mac",
                        [](ControllerRoadTest& t) {
                          t.setFact("processor", "intel");
                          t.serve(t.goodLayoutZip(kTestBundleId, "12.0", kArm64Header));
                        },
                        messages::noCodeForThisProcessor({"arm64"})}),
    test_support::CaseName{});

TEST_F(ControllerRoadTest, RetryLeavesTwoStageDirectories) {
  serve(goodLayoutZip());
  // Fails the first unpacking and lets the retry through.
  dittoFailures = 1;
  offerAndInstall();
  EXPECT_EQ(view.detail, messages::unpackFailed);
  // After a failure the same button retries, this time without a new call to fetchMetadata().
  controller->primaryAction();
  ASSERT_TRUE(waitFor([&] { return !controller->isWorking(); }));
  EXPECT_EQ(view.status, messages::finishedStatus);
  // The failed attempt's folder is left in place and the retry makes its own, for the stage as
  // well as the download; 1 + 1 gives the two expected of each kind.
  EXPECT_EQ(entries("morvane-stage-").size(), 2u);
  EXPECT_EQ(entries("morvane-installer-").size(), 2u);
}

}  // namespace
}  // namespace morvane
