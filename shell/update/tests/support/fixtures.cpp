#include "fixtures.hpp"

#include <sodium.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace shell::update::testing {

namespace fs = std::filesystem;

namespace {

// Owns the folder. mkdtemp replaces the X characters in the string itself, which is why the
// pattern is a modifiable local and becomes the path afterwards. Cleaning up uses the error_code
// form, because an exception leaving a destructor would end the program.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "update-tests-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a scratch folder");
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Single quotes keep the shell from splitting or expanding the path; the path must not hold a
// single quote of its own.
std::string quote(const fs::path& p) {
  return std::string(1, '\'').append(p.string()).append(1, '\'');
}

// A leaf certificate signed by the test authority.
void sign_leaf(const fs::path& dir, const std::string& name, const std::string& cn, const std::string& san) {
  write_file(dir / (name + ".ext"),
             "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run("cd " + quote(dir) +
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
      ".key -out " + name + ".csr -subj '/CN=" + cn + "' && openssl x509 -req -in " + name +
      ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name + ".pem -extfile " + name +
      ".ext");
}

MinisignKey make_key(const std::string& name) {
  const fs::path dir = fresh_dir("key-" + name);
  MinisignKey key{dir / "key.pub", dir / "key.sec", ""};
  // `-W` makes a key without a password, so later signing never has to ask; run() gives its
  // commands no input to answer with.
  run("minisign -G -W -f -p " + quote(key.pub) + " -s " + quote(key.sec));
  key.pubkey_base64 = base64(read_file(key.pub));
  return key;
}

}  // namespace

const fs::path& scratch() {
  // Created at the first call and removed at normal program exit, when static objects are
  // destroyed.
  static ScratchDir dir;
  return dir.path;
}

fs::path fresh_dir(const std::string& name) {
  static std::atomic<int> counter{0};
  // The number makes each folder new even when the same name is asked for again, so one call
  // cannot see files left by another.
  const fs::path dir = scratch() / (name + "-" + std::to_string(++counter));
  fs::create_directories(dir);
  return dir;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  // For an empty file this sets the fail bit on `out`, which does no harm: str() still returns an
  // empty string.
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Folders themselves are left out, so an empty one leaves no trace in the result. Forward
    // slashes and the sorting below make lists comparable, as the iterator promises no order.
    if (!entry.is_directory()) out.push_back(fs::relative(entry.path(), dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void run(const std::string& command) {
  static std::atomic<int> counter{0};
  const fs::path log = scratch() / ("command-" + std::to_string(++counter) + ".log");
  // The parentheses make the redirection cover a whole chain joined with `&&`, not only its last
  // command. Input comes from /dev/null, so a tool that prompts meets the end of input instead of
  // hanging the test.
  const int status = std::system(("(" + command + ") >" + quote(log) + " 2>&1 </dev/null").c_str());
  if (status != 0) {
    std::string output;
    // A log that cannot be read must not hide the real failure, which is reported below either
    // way.
    try {
      output = read_file(log);
    } catch (const std::exception&) {
    }
    throw std::runtime_error("command failed: " + command + "\n" + output);
  }
}

const Pki& pki() {
  // The authority has to be made first, because both leaf certificates are signed with its key.
  // `wrong-host` is signed by the same authority, so only its name is wrong, while `self` has the
  // right address but no authority behind it. If a command throws, the static stays unset and the
  // next call tries again in a new folder.
  static const Pki made = [] {
    const fs::path dir = fresh_dir("pki");
    run("cd " + quote(dir) +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
        "ca.pem"
        " -days 2 -subj '/CN=Veltro Update Test CA' -addext 'basicConstraints=critical,CA:TRUE'"
        " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    sign_leaf(dir, "good", "127.0.0.1", "IP:127.0.0.1,DNS:localhost");
    sign_leaf(dir, "wrong-host", "other.invalid", "DNS:other.invalid");
    run("cd " + quote(dir) +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout self.key"
        " -out self.pem -days 2 -subj '/CN=127.0.0.1' -addext 'subjectAltName=IP:127.0.0.1'");
    return Pki{dir / "ca.pem",
               {dir / "good.pem", dir / "good.key"},
               {dir / "wrong-host.pem", dir / "wrong-host.key"},
               {dir / "self.pem", dir / "self.key"}};
  }();
  return made;
}

const MinisignKey& signing_key() {
  static const MinisignKey key = make_key("signing");
  return key;
}

const MinisignKey& other_key() {
  static const MinisignKey key = make_key("other");
  return key;
}

std::string minisign_sign(const MinisignKey& key, std::string_view bytes, const SignOptions& options) {
  // A folder per signature keeps the artifact and its signature apart from those of other calls.
  // An empty trusted comment leaves the choice of comment to the tool.
  const fs::path dir = fresh_dir("sign");
  const fs::path file = dir / "artifact";
  write_file(file, bytes);
  std::string command =
      "minisign -S -s " + quote(key.sec) + " -m " + quote(file) + " -x " + quote(dir / "sig");
  if (options.legacy) command += " -l";
  if (!options.trusted_comment.empty()) command += " -t '" + options.trusted_comment + "'";
  run(command);
  return read_file(dir / "sig");
}

std::string release_comment(const std::string& package, const std::string& version, const std::string& file) {
  return "timestamp:1797249600\tfile:" + file + "\thashed\tpackage:" + package + "\tversion:" + version;
}

std::string base64(std::string_view bytes) {
  // The length macro counts the terminating NUL that libsodium writes, so the buffer needs that
  // room before it is trimmed.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string make_zip(const std::vector<ZipEntry>& entries) {
  const fs::path path = fresh_dir("zip") / "archive.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (e.directory) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip reads the buffer at zip_close; the entries outlive it.
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      index = src ? zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
      // zip_file_add takes over the source only when it succeeds; after a failure it still belongs
      // to this function and has to be freed here.
      if (index < 0 && src) zip_source_free(src);
    }
    if (index < 0) throw std::runtime_error("zip: cannot add " + e.name + ": " + zip_strerror(za));
    // A link is an ordinary entry whose content is the target path. What marks it is the Unix
    // mode, link type with permissions 777, kept in the upper 16 bits of the external attributes.
    if (e.symlink) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       zip_uint32_t{0120777} << 16);
    }
  }
  // libzip writes the archive only here, so the file can be read back only after a successful
  // close.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
  return read_file(path);
}

std::string debian_package(const std::string& name, const std::string& version) {
  const fs::path root = fresh_dir("deb");
  fs::create_directories(root / "DEBIAN");
  write_file(root / "DEBIAN" / "control", "Package: " + name + "\nVersion: " + version +
                                              "\nArchitecture: all\nMaintainer: Test <test@example.org>\n"
                                              "Description: test\n");
  const fs::path deb = root.string() + ".deb";
  run("dpkg-deb --root-owner-group --build " + quote(root) + " " + quote(deb));
  return read_file(deb);
}

}  // namespace shell::update::testing
