#include "shell/update/package_helper.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace shell::update {
namespace {

namespace fs = std::filesystem;
using namespace shell::update::testing;

const std::string kFile = "veltro-tessera_2.0.7_amd64.deb";

std::string signature_for(const std::string& bytes, const std::string& version, const std::string& file) {
  return base64(minisign_sign(signing_key(), bytes,
                              {.trusted_comment = release_comment("veltro-tessera", version, file)}));
}

// The helper as root would run it, with a staging parent and an apt-get of the test's own.
class PackageHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(user_dir);
    // Records its arguments, keeps the package and the mode of its folder.
    write_file(apt, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir / "apt-calls").string() +
                        "'\nfor last; do :; done\ncp \"$last\" '" + (dir / "handed.deb").string() +
                        "'\nstat -c %a \"$(dirname \"$last\")\" > '" + (dir / "folder-mode").string() +
                        "'\nexit " + "$(cat '" + (dir / "apt-status").string() + "')\n");
    fs::permissions(apt, fs::perms::owner_all);
    write_file(dir / "apt-status", "0");
  }

  HelperConfig config() const { return {"veltro-tessera", signing_key().pubkey_base64, parent, apt}; }
  PackageRequest request(const std::string& signature, std::string version = "2.0.7",
                         std::string file = kFile) const {
    return {user_file, std::move(version), std::move(file), signature};
  }
  std::vector<std::string> apt_calls() const {
    if (!fs::exists(dir / "apt-calls")) return {};
    std::vector<std::string> lines;
    std::string text = read_file(dir / "apt-calls");
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(text.substr(at, nl - at));
    }
    return lines;
  }

  fs::path dir = fresh_dir("helper");
  fs::path parent = dir / "staging";
  fs::path apt = dir / "apt-get";
  fs::path user_dir = dir / "user";
  fs::path user_file = user_dir / "veltro-update.deb";
  std::string package = debian_package("veltro-tessera", "2.0.7");
};

TEST_F(PackageHelperTest, HandsAptItsOwnVerifiedCopyAndPassesItsStatusOn) {
  write_file(user_file, package);
  const std::string signature = signature_for(package, "2.0.7", kFile);

  auto status = install_verified_package(request(signature), config());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
  const auto calls = apt_calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string staged = calls[0].substr(calls[0].rfind(' ') + 1);
  EXPECT_EQ(calls[0], "install -y --no-remove " + staged);
  // A new folder of its own inside the staging parent, readable by apt's download user.
  EXPECT_EQ(fs::path(staged).parent_path().parent_path(), parent);
  EXPECT_EQ(fs::path(staged).filename(), "update.deb");
  EXPECT_EQ(read_file(dir / "folder-mode"), "755\n");
  EXPECT_TRUE(read_file(dir / "handed.deb") == package);
  EXPECT_TRUE(fs::is_empty(parent)) << "the copy is removed after the install";
  EXPECT_EQ(fs::status(parent).permissions() & (fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);

  // apt's own failure comes back as its status; quiet keeps apt's output short.
  write_file(dir / "apt-status", "100");
  PackageRequest quiet = request(signature);
  quiet.quiet = true;
  status = install_verified_package(quiet, config());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 100);
  EXPECT_TRUE(apt_calls().at(1).starts_with("install -y --no-remove -q ")) << apt_calls().at(1);
  EXPECT_TRUE(fs::is_empty(parent));
}

// Whatever the user's file turned into after the program checked it, and
// whatever the request claims, only the signed package of the offer reaches apt.
TEST_F(PackageHelperTest, InstallsNothingButTheSignedPackageOfTheOffer) {
  const std::string older = debian_package("veltro-tessera", "2.0.5");
  const std::string other = debian_package("veltro-other", "2.0.7");
  const std::string signature = signature_for(package, "2.0.7", kFile);
  const std::string kNotFor = "), not for veltro-tessera 2.0.7 (" + kFile +
                              ") as the release feed says, so the update was not installed";
  const struct {
    const char* name;
    std::function<void()> user_file_becomes;
    PackageRequest request;
    std::string error;
  } cases[] = {
      {"swapped for other bytes", [&] { write_file(user_file, "!<arch>\nsomething else"); },
       request(signature), "The signature verification failed"},
      {"swapped for an older signed package", [&] { write_file(user_file, older); }, request(signature),
       "The signature verification failed"},
      {"swapped for a link to the package",
       [&] {
         write_file(dir / "elsewhere.deb", package);
         fs::create_symlink(dir / "elsewhere.deb", user_file);
       },
       request(signature),
       "cannot open the update " + user_file.string() + ": Too many levels of symbolic links"},
      {"swapped for a folder", [&] { fs::create_directory(user_file); }, request(signature),
       "the update is not a plain file"},
      {"an older release asked for", [&] { write_file(user_file, older); },
       request(signature_for(older, "2.0.5", kFile), "2.0.7"),
       "The update's signature is for veltro-tessera 2.0.5 (" + kFile + kNotFor},
      {"another file asked for", [&] { write_file(user_file, package); },
       request(signature, "2.0.7", "veltro-tessera_2.0.7_arm64.deb"),
       "The update's signature is for veltro-tessera 2.0.7 (" + kFile +
           "), not for veltro-tessera 2.0.7 (veltro-tessera_2.0.7_arm64.deb) as the release feed says, so "
           "the "
           "update was not installed"},
      {"another package signed as this one", [&] { write_file(user_file, other); },
       request(signature_for(other, "2.0.7", kFile)),
       "the update's package is veltro-other 2.0.7, not veltro-tessera 2.0.7 as the release feed says, so it "
       "was not installed"},
      {"signed with another key", [&] { write_file(user_file, package); },
       request(base64(minisign_sign(other_key(), package))),
       "The signature was created with a different key than the one provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user_file);
    c.user_file_becomes();
    auto status = install_verified_package(c.request, config());
    ASSERT_FALSE(status) << "apt-get ran";
    EXPECT_EQ(status.error(), c.error);
    EXPECT_EQ(apt_calls(), std::vector<std::string>{});
    EXPECT_TRUE(!fs::exists(parent) || fs::is_empty(parent));
  }
}

TEST_F(PackageHelperTest, RefusesAStagingParentOthersCanWrite) {
  write_file(user_file, package);
  fs::create_directory(parent);
  fs::permissions(
      parent, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec);
  auto status = install_verified_package(request(signature_for(package, "2.0.7", kFile)), config());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), parent.string() + " is not a folder that only this user can write");
  EXPECT_EQ(apt_calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace shell::update
