// Pins the results of the queries: for a synthetic index and queries made
// from integers only (the same bytes on every machine), every result list of
// the plain query, the WGC query and the WGC query with geometric
// verification, under several scoring settings, compared exactly with the
// checked-in digest file: same entries, same order, same score bits.
//
// The index holds entries of random points; each query is a moved, turned
// and rescaled copy of part of one entry (signatures with a few bits
// flipped) mixed with random points, so that both the histograms and the
// verification have real work. Each line of the digest is one result list:
// setting, mode, query, the number of results, the first result (label and
// score as a hexadecimal float) and the 64-bit FNV-1a hash of every
// (label, score bits) pair in order. After a change that is meant to change
// scores, rewrite the file with VIMO_WRITE_DIGESTS=1 and say why in the
// commit.
//
// A second index ("sizes") mixes a few large entries with many small ones,
// and its queries are copies of small entries: on raw scores the large
// entries fill the shortlist, on normalised scores the copied entry is in
// it. Its lines pin which candidates verification gets; the scoring oracle
// (tests/oracles/ivf_scoring.py) confirms that the two shortlists differ.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/ivf/ivf_layer.h"
#include "src/ivf/ivf_query.h"
#include "src/tools/cpu_members.h"
#include "tests/src/ivf/ivf_test_util.h"
#include "tests/support/pinned_digest.h"

namespace {

const std::string kDigest = std::string(VIMO_SOURCE_DIR) + "/tests/src/ivf/fixtures/query.digest";

constexpr int kWords = 48;
constexpr int kEntries = 160;
constexpr int kPerEntry = 70;
constexpr int kQueries = 14;
constexpr int kW = 640, kH = 480;
constexpr int kDeleted = 7;  // the slot deleted in every index
// The index of entries of very different sizes.
constexpr int kSizesEntries = 64;
constexpr int kLargePoints = 1500;
constexpr int kSmallPoints = 40;
constexpr int kSizesQueries = 8;
constexpr int kSizesShortlist = 10;  // fewer than the 16 large entries

// A 64-bit linear congruential generator; next() gives its high 32 bits.
struct Lcg {
  uint64_t s;
  explicit Lcg(uint64_t seed) : s(seed) {}
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return (uint32_t)(s >> 32);
  }
  uint64_t next64() { return ((uint64_t)next() << 32) | next(); }
  int below(int n) { return (int)(next() % (uint32_t)n); }
};

ivftest::D RandomPoint(Lcg& g) {
  ivftest::D d;
  d.vw = g.below(kWords);
  d.x = (float)g.below(kW * 4) / 4.0f;
  d.y = (float)g.below(kH * 4) / 4.0f;
  d.scale = std::pow(1.2f, (float)g.below(200) / 10.0f);
  d.angle = ((float)g.below(2048) / 1024.0f - 1.0f) * (float)M_PI;
  d.cornerness = (float)g.below(100000);
  d.sign = g.next64();
  return d;
}

// A query made from part of an entry: a similarity about the image centre
// (turn, zoom, shift), about a quarter of the points lost, a few signature
// bits flipped, and up to `noise` - 1 random points added.
std::vector<ivftest::D> CopyOf(const std::vector<ivftest::D>& src, int noise, Lcg& g) {
  const float turn = ((float)g.below(64) - 32.0f) / 64.0f;
  const float zoom = 0.7f + (float)g.below(60) / 100.0f;
  const float tx = (float)g.below(81) - 40.0f, ty = (float)g.below(61) - 30.0f;
  const float c = std::cos(turn), s = std::sin(turn);
  std::vector<ivftest::D> ds;
  for (const ivftest::D& d : src) {
    if (g.below(4) == 0) continue;  // about a quarter is lost
    ivftest::D m = d;
    const float x = d.x - kW / 2.0f, y = d.y - kH / 2.0f;
    m.x = zoom * (c * x - s * y) + kW / 2.0f + tx;
    m.y = zoom * (s * x + c * y) + kH / 2.0f + ty;
    m.scale = d.scale * zoom;
    m.angle = d.angle + turn;
    if (m.angle > (float)M_PI) m.angle -= 2.0f * (float)M_PI;
    for (int f = g.below(4); f > 0; f--) m.sign ^= 1ull << g.below(64);
    ds.push_back(m);
  }
  for (int i = g.below(noise); i > 0; i--) ds.push_back(RandomPoint(g));
  return ds;
}

struct Fixture {
  std::vector<std::vector<ivftest::D>> entries, queries;
  std::vector<int> second_layer;  // entries that also belong to the layer "second"
  std::vector<int> sources;       // the entry each query copies
  std::vector<int> shortlist;     // each query's number of results

  // Entries of one size; each query copies an entry drawn at random.
  static Fixture Mixed() {
    Fixture f;
    Lcg g(20261217);
    for (int e = 0; e < kEntries; e++) {
      std::vector<ivftest::D> ds;
      for (int i = 0; i < kPerEntry; i++) ds.push_back(RandomPoint(g));
      f.entries.push_back(ds);
      if (g.below(3) == 0) f.second_layer.push_back(e);
    }
    for (int q = 0; q < kQueries; q++) {
      f.sources.push_back(g.below(kEntries));
      f.queries.push_back(CopyOf(f.entries[(size_t)f.sources.back()], 60, g));
      f.shortlist.push_back(q % 2 == 0 ? 10 : 40);
    }
    return f;
  }

  // Every fourth entry large (kLargePoints points: every word holds many of
  // them), the others small; each query copies a small entry and asks for
  // fewer results than there are large entries.
  static Fixture Sizes() {
    Fixture f;
    Lcg g(20261218);
    for (int e = 0; e < kSizesEntries; e++) {
      std::vector<ivftest::D> ds;
      const int points = e % 4 == 1 ? kLargePoints : kSmallPoints;
      for (int i = 0; i < points; i++) ds.push_back(RandomPoint(g));
      f.entries.push_back(ds);
      if (g.below(3) == 0) f.second_layer.push_back(e);
    }
    for (int q = 0; q < kSizesQueries; q++) {
      int src;
      do src = g.below(kSizesEntries);
      while (src % 4 == 1 || src == kDeleted);
      f.sources.push_back(src);
      f.queries.push_back(CopyOf(f.entries[(size_t)src], 20, g));
      f.shortlist.push_back(kSizesShortlist);
    }
    return f;
  }
};

// Scoring settings of one run.
struct Setting {
  const char* name;
  int wgc_type;
  int norm_type;
  int he_thres;
  int he_w;
  double scale_w;
  const char* layers;  // null: the default layer
};

const Setting kSettings[] = {
    {"service", 329029, 2, 64, 3, 0.06, nullptr},
    {"hamming24-as", 329029, 3, 24, 2, 0.06, nullptr},
    {"sep-nobox-n1", 0x000005, 1, 30, 1, 0.0, nullptr},
    {"joint-box", 0x030306, 2, 64, 3, 0.06, nullptr},
    {"joint-prior", 0x0000C6, 0, 28, 2, 0.1, "second"},
    {"sum", 0, 2, 64, 3, 0.06, "primary|second"},
    {"layers", 329029, 2, 64, 3, 0.06, "second|nothing"},
    {"cdm", 0x000005, 4, 40, 2, 0.06, nullptr},
};

uint64_t Fnv1a(uint64_t h, const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

std::string Line(const std::string& head, const ivf_result_list_t* r) {
  uint64_t h = 14695981039346656037ull;
  for (int i = 0; i < r->size; i++) {
    uint32_t bits;
    std::memcpy(&bits, &r->data[i]->score, sizeof bits);
    int32_t label = r->data[i]->vimoid;
    h = Fnv1a(h, &label, sizeof label);
    h = Fnv1a(h, &bits, sizeof bits);
  }
  char buf[256];
  if (r->size > 0)
    std::snprintf(buf, sizeof buf, "%s %d %d %a %016" PRIx64, head.c_str(), r->size,
                  r->data[0]->vimoid, (double)r->data[0]->score, h);
  else
    std::snprintf(buf, sizeof buf, "%s 0", head.c_str());
  return buf;
}

// Every result list of every setting, one line each, headed by the
// fixture's name (none for the mixed one).
void Digest(const Fixture& f, const std::string& name, std::vector<std::string>& lines) {
  const int entries = (int)f.entries.size();
  for (const Setting& st : kSettings) {
    ivftest::TempDir dir;
    ivf_t* ivf = ivf_new(kWords, entries, 1, 1, 1, dir.descpath());
    int second = ivf_add_layer(ivf, "second");
    for (int e = 0; e < entries; e++) {
      const std::string id = "e" + std::to_string(e);
      EXPECT_EQ(ivftest::add(ivf, f.entries[(size_t)e], id.c_str()), e);
    }
    for (int e : f.second_layer) ivf->belongtolayer[second][e] = true;
    // One entry deleted: its postings stay as tombstones.
    ivf_del(ivf, kDeleted, 1);
    ivf->text_probs = static_cast<double*>(malloc(kWords * sizeof(double)));
    for (int w = 0; w < kWords; w++) ivf->text_probs[w] = (1.0 + w % 5) / (3.0 * kWords);
    ivf_compute_tfidf(ivf);
    ivf_set_wgc_type(ivf, st.wgc_type);
    ivf->he_thres = st.he_thres;
    ivf->norm_type = st.norm_type;
    ivf_compute_norms(ivf);
    ivf->scale_w = st.scale_w;
    ivf_compute_scale_weights(ivf);
    ivf->he_dist_w = st.he_w;
    ivf->he_dist_var = 16;
    ivf_compute_he_weights(ivf);
    ivf->gf_pos_thresh_hamming = 22;
    ivf->gf_params.bin_sizes[0] = 1.7917595f;
    ivf->gf_params.bin_sizes[1] = 0.17453292f;
    ivf->gf_params.bin_sizes[2] = 80.0f;
    ivf->gf_params.bin_sizes[3] = 80.0f;
    ivf->gf_params.pos_error_in_affine = 25.0f;
    ivf->gf_params.distinct_tolerance = 15.0f;
    ivf->gf_params.min_match_before_affine = 3;
    ivf->gf_params.min_match_after_affine = 3;
    for (size_t q = 0; q < f.queries.size(); q++) {
      for (int mode = 0; mode < 3; mode++) {
        local_desc_list_t* list = ivftest::make_list(f.queries[q], kW, kH);
        std::vector<char> layers;
        if (st.layers != nullptr) layers.assign(st.layers, st.layers + std::strlen(st.layers) + 1);
        additional_params_t params{0.8f, st.layers != nullptr ? layers.data() : nullptr};
        const int n = f.shortlist[q];
        ivf_result_list_t* r = mode == 0 ? ivf_query(ivf, list, n)
                                         : ivf_query_wgc(ivf, list, n, mode == 2 ? 1 : 0, &params);
        static const char* kModes[] = {"plain", "wgc", "wgc_verify"};
        lines.push_back(Line(name + st.name + " " + kModes[mode] + " " + std::to_string(q), r));
        ivf_result_list_delete(r);
        local_desc_list_delete(list);
      }
    }
    ivf_delete(ivf);
  }
}

class QueryDigest : public vimo4_test::CpuMembersSuite {};

TEST_P(QueryDigest, EveryResultListIsPinned) {
  static const Fixture mixed = Fixture::Mixed();
  static const Fixture sizes = Fixture::Sizes();
  std::vector<std::string> got;
  Digest(mixed, "", got);
  Digest(sizes, "sizes ", got);
  vimo4_test::checkPinnedDigest(got, GetParam() == CPU_MEMBERS_REFERENCE, kDigest, "list");
}

// The sizes index does what it is there for: for every query, the scoring
// oracle's shortlist on raw scores leaves the copied entry out and its
// shortlist on normalised scores holds it (the "service" setting).
TEST(QueryDigestFixture, SizesShortlistsDifferOnRawAndNormalisedScores) {
  const Fixture f = Fixture::Sizes();
  const Setting& st = kSettings[0];
  ivftest::TempDir dir;
  const std::string path = dir.root() + "/sizes.json";
  FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fprintf(out,
               "{\"nbvw\": %d, \"norm_type\": %d, \"he_dist_w\": %d, \"he_dist_var\": 16, "
               "\"he_thres\": %d, \"scale_w\": %.17g, \"wgc_type\": %d, \"mode\": \"wgc\", "
               "\"what\": \"shortlists\", \"n\": %d, \"images\": [",
               kWords, st.norm_type, st.he_w, st.he_thres, st.scale_w, st.wgc_type, kSizesShortlist);
  for (size_t e = 0; e < f.entries.size(); e++)
    std::fprintf(out, "%s{\"deleted\": %s, \"desc\": %s}", e ? ", " : "",
                 (int)e == kDeleted ? "true" : "false", ivftest::json_descs(f.entries[e]).c_str());
  std::fprintf(out, "], \"queries\": [");
  for (size_t q = 0; q < f.queries.size(); q++)
    std::fprintf(out, "%s%s", q ? ", " : "", ivftest::json_descs(f.queries[q]).c_str());
  std::fprintf(out, "]}\n");
  std::fclose(out);

  std::istringstream lines(ivftest::run(ivftest::oracle_path("ivf_scoring.py") + " " + path));
  for (size_t q = 0; q < f.queries.size(); q++) {
    std::map<std::string, std::set<int>> lists;
    for (int k = 0; k < 2; k++) {
      std::string line;
      ASSERT_TRUE(std::getline(lines, line)) << "query " << q;
      std::istringstream words(line);
      std::string kind;
      words >> kind;
      for (int slot; words >> slot;) lists[kind].insert(slot);
    }
    ASSERT_EQ(lists["raw"].size(), (size_t)kSizesShortlist) << "query " << q;
    ASSERT_EQ(lists["normalised"].size(), (size_t)kSizesShortlist) << "query " << q;
    EXPECT_EQ(lists["raw"].count(f.sources[q]), 0u) << "query " << q;
    EXPECT_EQ(lists["normalised"].count(f.sources[q]), 1u) << "query " << q;
  }
}

INSTANTIATE_TEST_SUITE_P(Members, QueryDigest,
                         testing::Values(CPU_MEMBERS_REFERENCE, CPU_MEMBERS_SSE2,
                                         CPU_MEMBERS_AVX2));

}  // namespace
