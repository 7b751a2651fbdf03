// Writes the seed inputs of every fuzz target into the folder beside it (<target>_seeds/), made
// by the producers the tests use: python3's zipfile and libxlsxwriter for archives and
// workbooks, the set module's own writer, the framing of stored objects, the device files of
// the store, DES-CBC as the one-click service encrypts. Each seed starts a short fuzzing run past
// the header of its format. Run from the build folder of the fuzz preset:
//
//   ninja -C build-fuzz fuzz_seeds && build-fuzz/tests/fuzz_seeds "$PWD"
#include "kestlib/creader.h"
#include "kestlib/s3.h"
#include "platform/xlsx/testing/fixtures.h"
#include "rankbag/internal/archive.h"
#include "rankbag/set.h"
#include "tests/fakes/peers.h"
#include "trov/devices/device.h"


#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace xlsx = platform::xlsx::testing;

namespace {

fs::path root;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the seeds of the fuzz target `source` (its path without "_fuzz.cpp") with `seeds`.
void write(const std::string& source, const std::vector<std::pair<std::string, std::string>>& seeds) {
  fs::path folder = root / (source + "_fuzz_seeds");
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const auto& [name, bytes] : seeds) {
    std::ofstream(folder / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::printf("%s: %zu seeds\n", folder.string().c_str(), seeds.size());
}

std::string pyzip(const xlsx::TempDir& dir, const std::string& name, const std::string& entries) {
  xlsx::python("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n" + entries + "z.close()\n",
               {(dir / name).string()});
  return slurp(dir / name);
}

void zips() {
  xlsx::TempDir dir;
  write("platform/zip/zip",
        {{"stored.zip", pyzip(dir, "s.zip", "z.writestr('a.txt', 'alpha')\nz.writestr('dir/', '')\n")},
         {"deflated.zip", pyzip(dir, "d.zip",
                                "z.writestr(zipfile.ZipInfo('b.bin'), b'beta' * 64, zipfile.ZIP_DEFLATED)\n"
                                "z.writestr('c.txt', 'gamma', zipfile.ZIP_DEFLATED)\n")},
         // A firmware package: its manifest and the images of its parts.
         {"firmware.zip", pyzip(dir, "f.zip",
                                "z.writestr('fw/manifest.json', '{\"version\": \"1.2.3\", \"hw\": \"cam\"}')\n"
                                "z.writestr('fw/rom/boot.bin', bytes(range(64)), zipfile.ZIP_DEFLATED)\n"
                                "z.writestr('fw/rom/app.bin', b'\\x7fELF' + bytes(60))\n")}});
}

void workbooks() {
  xlsx::TempDir dir;
  xlsx::Writer(dir / "shared.xlsx")
      .sheet("BOM1")
      .text(0, 0, "物料编码")
      .text(0, 1, "数量")
      .text(1, 0, "M-001")
      .number(1, 1, 2)
      .boolean(2, 2, true)
      .formula(3, 1, "=B2*2", "4")
      .rich(4, 0, {"red", "bold"})
      .sheet("Other")
      .number(0, 0, 45000.5, "yyyy-mm-dd")
      .close();
  xlsx::Writer(dir / "inline.xlsx", /*constantMemory=*/true).sheet("S").text(0, 0, "inline").number(1, 3, 7).close();
  write("platform/xlsx/workbook", {{"shared.xlsx", slurp(dir / "shared.xlsx")}, {"inline.xlsx", slurp(dir / "inline.xlsx")}});
}

void sets() {
  auto set = rankbag::New();
  for (std::uint32_t id : {1u, 2u, 3u, 1000u, 70000u, 4000000000u}) set->Add(id);
  for (std::uint32_t id = 200000; id < 203000; ++id) set->Add(id);  // a run container
  std::ostringstream file;
  set->Save(file);
  // The first byte picks the whole file (even) or the bitmap entry alone (odd).
  std::string whole(1, '\0');
  whole += file.str();
  std::istringstream in(file.str());
  rankbag::internal::ArchiveReader archive(in);
  std::string bitmap;
  while (auto name = archive.next()) {
    if (*name == "rbm") bitmap = "\x01" + archive.content();
  }
  if (bitmap.empty()) throw std::runtime_error("a saved set without its bitmap entry");
  write("rankbag/load", {{"file", whole}, {"bitmap", bitmap}});
}

struct StringReader final : kestlib::Reader {
  explicit StringReader(std::string_view text) : rest(text) {}
  std::size_t Read(std::span<char> buffer) override {
    std::size_t n = std::min(buffer.size(), rest.size());
    std::copy_n(rest.data(), n, buffer.data());
    rest.remove_prefix(n);
    return n;
  }
  std::string_view rest;
};

void framedObjects() {
  kestlib::SetCryptKey(std::string(16, '\x5a'));  // the fuzz target's key
  auto framed = [](std::string_view plain) {
    StringReader source(plain);
    kestlib::EncryptReader enc;
    enc.Init(source, kestlib::cryptKey("SO00"));
    std::string out = "SO00";
    std::string buffer(4096, '\0');
    while (std::size_t n = enc.Read(buffer)) out.append(buffer.data(), n);
    return out;
  };
  write("kestlib/creader", {{"empty", framed("")}, {"text", framed("a stored document\n")},
                            {"blocks", framed(std::string(300, 'x'))}});
}

void networkRecords() {
  write("kestlib/netprop",
        {{"comma", std::string(1, '\x00') + "a:1, b : x  y ,c,path:/x:y"},
         {"lines", std::string(1, '\x01') + "a:1\nb: two words\nc:\n"},
         {"prop-json", std::string(1, '\x02') + R"({"a":"1","b":"x y","c":""})"},
         {"netspec", std::string(1, '\x03') +
                         R"({"name":"A:x","ident":"03ab","title":"T","owner":"+5","valid":"1","created":"1700000000123",)"
                         R"("updated":"-62135596800000","image":"cover.jpg"})"},
         {"envelope", std::string(1, '\x04') + R"({"code":200,"data":{"n":[1,2.5,"x",null,true]},"mesg":"ok"})"}});
}

void forms() {
  std::string multipart =
      "multipart/form-data; boundary=XyZ\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\ntoken\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n\x01\x02\x03\r\n"
      "--XyZ--\r\n";
  // A file part whose delimiter follows its headers at once: its empty content still lies in
  // the body (readers of spilled bodies take a part's offset from it).
  std::string emptyFile =
      "multipart/form-data; boundary=XyZ\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"e.bin\"\r\n\r\n"
      "--XyZ--\r\n";
  write("platform/form/form", {{"multipart", multipart},
                               {"empty-file", emptyFile},
                               {"urlencoded", "application/x-www-form-urlencoded; charset=utf-8\na=1&b=%E4%B8%AD&c=&d"},
                               {"quoted", "multipart/mixed; boundary=\"a b\"; x=y\n--a b--\r\n"}});
}

void routes() {
  write("platform/httpd/router", {{"deep", "/api/cfg/net/x/y"}, {"dots", "/a/./b/../c//d/"}, {"root", "/dl"},
                                  {"subtree", "/dl/file.bin"}, {"api", "/api"}});
}

// What a client sends on a connection, after the byte that sets how much each read brings: the
// framings the server reads and those it refuses.
void messages() {
  const std::string post = "POST /api/upload?name=a.bin HTTP/1.1\r\nHost: h\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  write("platform/httpd/request",
        {{"get", "\x03GET /api/version?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"},
         {"length", "\x05" + post + "Content-Length: 5\r\n\r\nhello" + next},
         {"chunked", "\x02" + post + "Transfer-Encoding: chunked\r\n\r\n5;e=\"v w\"\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n" + next},
         {"codings", "\x07" + post + "Transfer-Encoding: gzip, chunked;x=1\r\n\r\n0\r\n\r\n"},
         {"http10", "\x01POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next},
         {"folded", "\x04" + post + "Transfer-Encoding: chunked\r\n identity\r\n\r\n0\r\n\r\n"},
         {"bare-lf", "\x01" + post + "Transfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n"},
         {"absolute", "\x04GET http://127.0.0.1:6482/api/version?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"}});
}

void requests() {
  write("restle/parse",
        {{"get", "GET\n\n\n/f/abc/7?s=x&i=5&x=1.5&b=AAEC\n"},
         {"json", "POST\napplication/json\nsid=1\n/f/id?help\n{\"s\":\"t\",\"i\":3,\"on\":true,\"x\":2e-3}"},
         {"urlencoded", "PUT\napplication/x-www-form-urlencoded\n\n/f/q\ns=a&on=1&i=0x10"},
         {"multipart", "POST\nmultipart/form-data; boundary=B\n\n/f/m\n"
                       "--B\r\nContent-Disposition: form-data; name=\"s\"\r\n\r\nv\r\n--B--\r\n"}});
}

void oneClickResults() {
  // An odd first byte: the rest is the encrypted result, with the fuzz target's secret and IV.
  auto encrypted = [](std::string_view result) {
    return "\x01" + trov::fakes::desCbcEncrypt(result, "fuzz-secret", std::string_view("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  };
  write("trov/access/mobtech", {{"valid", encrypted(R"({"isValid":1,"phone":"13800000001","valid":true})")},
                                {"not-valid", encrypted(R"({"isValid":0,"valid":false})")},
                                {"text", "\x02" "AAAAAAAAAAA="}});
}

void schedulerPages() {
  trov::device camera;
  camera.Serial = "SN-0001";
  camera.Type = "camera";
  camera.Network = "A:net";
  camera.Voltage = "3.7V";
  camera.Battery = "80%";
  camera.LastTx = 1700000000123;
  std::string page = R"({"code":200,"mesg":"","data":[)" + trov::deviceFile(camera) + "," + trov::deviceFile(trov::device{}) + "]}";
  write("trov/devices/page", {{"page", page}, {"empty", R"({"code":200,"data":null})"}, {"refused", R"({"code":401,"mesg":"no"})"}});
  write("trov/distribution/devicereply",
        {{"reply", R"({"code":200,"mesg":"ok","data":[{"sn":"SN-0001","ver":"1.2.3","state":"done"},{}]})"},
         {"cases", R"({"Code":500,"DATA":null,"Mesg":null})"}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds REPOSITORY-ROOT\n");
    return 2;
  }
  root = argv[1];
  try {
    zips();
    workbooks();
    sets();
    framedObjects();
    networkRecords();
    forms();
    routes();
    messages();
    requests();
    oneClickResults();
    schedulerPages();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
