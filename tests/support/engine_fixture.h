// Shared fixtures of the engine tests: a synthetic flat codebook written byte
// by byte in the library's binary form (independently of its parser), an
// in-memory instance configuration whose working store and instance
// directory lie in a scratch directory, and the fixture images of
// tests/core/fixtures/engine (made by tests/oracles/engine_images.py).
//
//   vimo4_test::ScratchDir dir;
//   auto config = vimo4_test::makeEngineConfig(dir, 1);       // before Repository2
//   vimo4::Repository2 repository(config.get());
//   vimo4::RawData cb = vimo4_test::codebookRawData();   // kFixtureWords words
//   repository.setCodebook(&cb);
//   image_t* image = vimo4_test::loadFixtureImage("scene1.jpg");
//
// Links with svc_config2 and lib_image_io (RawData is header-only).
#ifndef VIMO_TESTS_SUPPORT_ENGINE_FIXTURE_H
#define VIMO_TESTS_SUPPORT_ENGINE_FIXTURE_H

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "src/images/image.h"
#include "src/images/image_io.h"
#include "tests/support/oracle.h"
#include "tests/support/scratch_dir.h"
#include "tools/jpeg.h"

namespace vimo4_test {

// Visual words of the default synthetic codebook. With the service's default
// settings (query type 1) every fixture scene searched against an index of
// all of them ranks itself first; with this many words the geometric check
// scores it about four times the next one (with 64 words the margin is a
// quarter).
constexpr int kFixtureWords = 1024;
// Hamming-embedding projections of the synthetic codebooks.
constexpr int kFixtureProjections = 64;

// A small deterministic generator (splitmix64), the same on every platform.
class FixtureRandom {
 public:
  explicit FixtureRandom(uint64_t seed) : state(seed) {}
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in (0, 1).
  double uniform() { return ((double)(next() >> 11) + 0.5) / 9007199254740992.0; }
  // Standard normal (Box-Muller).
  double normal() {
    double u = uniform(), v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * v);
  }

 private:
  uint64_t state;
};

// Rows of 128 floats drawn from the standard normal law and scaled to unit
// length.
inline std::vector<float> fixtureUnitRows(FixtureRandom& rng, int rows) {
  std::vector<float> out((size_t)rows * 128);
  for (int r = 0; r < rows; r++) {
    double norm = 0;
    for (int d = 0; d < 128; d++) {
      double x = rng.normal();
      out[(size_t)r * 128 + d] = (float)x;
      norm += x * x;
    }
    norm = std::sqrt(norm);
    for (int d = 0; d < 128; d++) out[(size_t)r * 128 + d] = (float)(out[(size_t)r * 128 + d] / norm);
  }
  return out;
}

// The binary form of a flat codebook, little-endian, laid out field by field:
// int32 type, int32 size1, int32 size2, size1 x 128 float32 centroids,
// int32 P, P x 128 float32 projection rows, size1 x P float32 medians.
// The centroids and projection rows are random unit vectors (from seed); the
// medians are all `median`. A type other than 0 is written as given with
// size2 cells of random unit centroids and uniform edges, for the mismatch
// tests of the configuration check.
inline std::string codebookBytes(int size1 = kFixtureWords, uint64_t seed = 1, int type = 0,
                                 int size2 = 0, int projections = kFixtureProjections,
                                 float median = 0.0f) {
  FixtureRandom rng(seed);
  std::string out;
  auto put32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back((char)((v >> (8 * i)) & 0xFF));
  };
  auto putFloat = [&put32](float f) {
    uint32_t v;
    memcpy(&v, &f, 4);
    put32(v);
  };
  put32((uint32_t)type);
  put32((uint32_t)size1);
  put32((uint32_t)(type == 1 ? size2 : 0));
  for (float f : fixtureUnitRows(rng, size1)) putFloat(f);
  if (type == 1) {
    for (float f : fixtureUnitRows(rng, size2)) putFloat(f);
    for (int i = 0; i < size1 * size2; i++) putFloat(1.0f);
  }
  put32((uint32_t)projections);
  for (float f : fixtureUnitRows(rng, projections)) putFloat(f);
  for (int i = 0; i < size1 * projections; i++) putFloat(median);
  return out;
}

// The same bytes as a record, ready for Repository2::setCodebook.
inline vimo4::RawData codebookRawData(int size1 = kFixtureWords, uint64_t seed = 1, int type = 0,
                                      int size2 = 0) {
  std::string bytes = codebookBytes(size1, seed, type, size2);
  return vimo4::RawData(-1, bytes);
}

// A configuration at its defaults (no data-server client) with what an engine
// test needs: query type 1 (the default 2 answers no search), a flat codebook
// of clusterSize1 words, the working store at <dir>/store and the index copy
// at <dir>/instance/index.bin (so descs/ and the commit log lie in
// <dir>/instance, which is made here), and nbThreads kernels. Set it before building a
// Repository2, whose index lays out its descriptor directory at once.
inline std::unique_ptr<vimo4::Config2> makeEngineConfig(const ScratchDir& dir, int nbThreads = 1,
                                                        int clusterSize1 = kFixtureWords) {
  mkdir((dir.path() + "/instance").c_str(), 0755);
  auto config = std::make_unique<vimo4::Config2>(nullptr);
  bool ok = config->setParam("kernel_ivf_query_type", (int32_t)1) &&
            config->setParam("kernel_cluster_type", (int32_t)0) &&
            config->setParam("kernel_cluster_size_1", (int32_t)clusterSize1) &&
            config->setParam("kernel_cluster_size_2", (int32_t)0) &&
            config->setParam("global_nb_threads", (int32_t)nbThreads) &&
            config->setParam("global_temp_dir_path", dir.path() + "/store") &&
            config->setParam("global_local_ivf_copy", dir.path() + "/instance/index.bin");
  if (!ok) return nullptr;
  return config;
}

// A configuration loaded from a full configuration document written by
// tests/oracles/config2_document.py, changed by the "CLASS=VALUE" entries of
// sets (the document's classes: "nb_threads", "ivf_geo_type", ...). A loaded
// document is not range-checked, so this is how a test gets values that
// setParam refuses. Then, like makeEngineConfig, the working store and index
// copy go under dir, and query type 1 with a flat codebook of clusterSize1
// words is set, except for the keys that sets names. Null when the document
// does not load.
inline std::unique_ptr<vimo4::Config2> makeEngineConfigFromDocument(
    const ScratchDir& dir, const std::vector<std::string>& sets, int clusterSize1 = kFixtureWords) {
  std::string options;
  bool named[4] = {false, false, false, false};
  const char* const classes[4] = {"ivf_query_type=", "cluster_type=", "cluster_size_1=",
                                  "cluster_size_2="};
  for (const std::string& set : sets) {
    options += " --set '" + set + "'";
    for (int i = 0; i < 4; i++)
      if (set.rfind(classes[i], 0) == 0) named[i] = true;
  }
  const std::string path = dir.file("config_document.xhtml");
  int status = -1;
  run_command(oracle("config2_document.py") + " gen " + path + options, &status);
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  mkdir((dir.path() + "/instance").c_str(), 0755);
  auto config = std::make_unique<vimo4::Config2>(nullptr);
  if (status != 0 || !config->load(text, false)) return nullptr;
  bool ok = config->setParam("global_temp_dir_path", dir.path() + "/store") &&
            config->setParam("global_local_ivf_copy", dir.path() + "/instance/index.bin");
  if (!named[0]) ok = ok && config->setParam("kernel_ivf_query_type", (int32_t)1);
  if (!named[1]) ok = ok && config->setParam("kernel_cluster_type", (int32_t)0);
  if (!named[2]) ok = ok && config->setParam("kernel_cluster_size_1", (int32_t)clusterSize1);
  if (!named[3]) ok = ok && config->setParam("kernel_cluster_size_2", (int32_t)0);
  if (!ok) return nullptr;
  return config;
}

// The fixture images.
// A 320x240 JPEG that decodes but gives no interest point: one flat grey,
// or a smooth horizontal gradient.
inline std::string plainJpegBytes(bool gradient = false) {
  image_t* image = image_new(320, 240);
  for (int y = 0; y < 240; y++)
    for (int x = 0; x < 320; x++) image->data[y * image->stride + x] = gradient ? 40.0f + 0.5f * x : 128.0f;
  int size = 0;
  unsigned char* bytes = nullptr;
  vimo4::image_save_jpg(image, &size, &bytes);
  std::string out(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  free(bytes);
  image_delete(image);
  return out;
}

inline std::string fixtureImagePath(const std::string& name) {
  return std::string(VIMO_SOURCE_DIR) + "/tests/core/fixtures/engine/" + name;
}

// The fixture names, in order: the five distinct colour JPEGs (320x240).
inline std::vector<std::string> fixtureScenes() {
  return {"scene1.jpg", "scene2.jpg", "scene3.jpg", "scene4.jpg", "scene5.jpg"};
}

inline std::string readFixtureBytes(const std::string& name) {
  std::ifstream in(fixtureImagePath(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file's bytes as a record (id -1); empty when it cannot be read.
inline vimo4::RawData fixtureRawData(const std::string& name) {
  std::string bytes = readFixtureBytes(name);
  return vimo4::RawData(-1, bytes);
}

// The image decoded by the library (grey, 0..255); the caller frees it with
// image_delete. Null when it does not decode.
inline image_t* loadFixtureImage(const std::string& name) {
  return image_load(fixtureImagePath(name).c_str());
}

// The lower-case hexadecimal MD5 of a file, by openssl (not by the code
// under test); "" when it fails.
inline std::string md5OfFile(const std::string& path) {
  int status = -1;
  std::string out = run_command("openssl dgst -md5 -r '" + path + "' 2>/dev/null", &status);
  if (status != 0 || out.size() < 32) return "";
  return out.substr(0, 32);
}

// The 16 digest bytes of an MD5 in hexadecimal.
inline std::vector<unsigned char> md5Bytes(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size() && out.size() < 16; i += 2)
    out.push_back((unsigned char)std::stoul(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The MD5 values written by the generator (Python hashlib) beside the images.
inline std::map<std::string, std::string> fixtureMd5s() {
  std::map<std::string, std::string> out;
  std::ifstream in(fixtureImagePath("MD5SUMS"));
  std::string hex, name;
  while (in >> hex >> name) out[name] = hex;
  return out;
}

}  // namespace vimo4_test

#endif
