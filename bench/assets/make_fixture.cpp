// Writes a page-like folder for the asset benchmarks: a 10.8 MB PDF-like manual (the largest
// asset: object dictionaries and drawing text around deflate-compressed streams, as a real
// manual has), an 8 MB GeoJSON file, and a page entry. Deterministic.
//   make_fixture <folder>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

// Appends random drawing operators (a stroked line, a text run, a filled rectangle or a fill
// colour) until the text reaches `size`, so it can run past it by one line. Coordinates are whole
// hundredths within 0 to 612 and 0 to 792, the page box the page dictionaries declare.
std::string drawing_text(std::mt19937_64& rng, std::size_t size) {
  std::string s;
  char buf[160];
  while (s.size() < size) {
    const double x = static_cast<double>(rng() % 61200) / 100,
                 y = static_cast<double>(rng() % 79200) / 100;
    switch (rng() % 4) {
      case 0:
        std::snprintf(buf, sizeof buf, "%.2f %.2f m %.2f %.2f l S\n", x, y, x + 12.5, y - 3.25);
        break;
      case 1:
        std::snprintf(buf, sizeof buf, "BT /F%d 9 Tf %.2f %.2f Td (Symbol %u) Tj ET\n",
                      static_cast<int>(rng() % 4), x, y, static_cast<unsigned>(rng() % 5000));
        break;
      case 2:
        std::snprintf(buf, sizeof buf, "q 1 0 0 1 %.2f %.2f cm 0 0 24 16 re f Q\n", x, y);
        break;
      default:
        std::snprintf(buf, sizeof buf, "%.3f %.3f %.3f rg\n", (rng() % 1000) / 1000.0,
                      (rng() % 1000) / 1000.0, (rng() % 1000) / 1000.0);
    }
    s += buf;
  }
  return s;
}

std::string deflate(const std::string& in) {
  // compressBound gives the most that compress2 can write, so one buffer fits any input; `size`
  // comes back as the bytes actually written, and the resize trims to them.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
            static_cast<uLong>(in.size()), 6);
  out.resize(size);
  return out;
}

// Every fifth object is a page dictionary with about 600 bytes of plain drawing text after it. The
// rest are deflated streams of 20,000 to 59,999 bytes of drawing text, which gives the file a
// PDF's mix of readable and compressed bytes.
std::string pdf(std::size_t target) {
  std::mt19937_64 rng(1);
  std::string s = "%PDF-1.6\n%\xE2\xE3\xCF\xD3\n";
  std::string xref;
  int obj = 1;
  // Objects are added while the file is more than 64 bytes short of `target`, so the last object
  // and the trailer can take it past `target`.
  while (s.size() < target - 64) {
    char head[200];
    // The offset is taken before the object is appended, so each xref entry points at the start of
    // its object.
    xref += std::to_string(s.size()) + " 00000 n \n";
    if (obj % 5 == 0) {
      // An uncompressed page dictionary with its resources.
      std::snprintf(
          head, sizeof head,
          "%d 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
          "/Resources << /Font << /F1 5 0 R /F2 6 0 R >> >> >>\nendobj\n",
          obj, obj + 1);
      s += head;
      s += drawing_text(rng, 600);
    } else {
      const std::string body = deflate(drawing_text(rng, 20000 + rng() % 40000));
      std::snprintf(head, sizeof head, "%d 0 obj\n<< /Length %zu /Filter /FlateDecode >>\nstream\n",
                    obj, body.size());
      s += head;
      s += body;
      s += "\nendstream\nendobj\n";
    }
    ++obj;
  }
  s += "xref\n0 " + std::to_string(obj) + "\n" + xref + "trailer\n<< /Size " + std::to_string(obj) +
       " /Root 1 0 R >>\n%%EOF\n";
  return s;
}

std::string geojson(std::size_t target) {
  std::mt19937_64 rng(2);
  std::string s = "{\"type\":\"FeatureCollection\",\"features\":[";
  char buf[64];
  // Each feature is a 2,000-point random walk from a random start, with steps of at most 0.01
  // degree in each axis. Whole features are added until `target` is reached, so the file can end
  // up to one feature longer.
  for (int f = 0; s.size() < target; ++f) {
    s += f ? "," : "";
    s += "{\"type\":\"Feature\",\"properties\":{\"iso_a3\":\"C" + std::to_string(f) +
         "\"},\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[";
    double lon = static_cast<double>(rng() % 36000) / 100 - 180,
           lat = static_cast<double>(rng() % 18000) / 100 - 90;
    for (int p = 0; p < 2000; ++p) {
      lon += static_cast<double>(static_cast<int>(rng() % 2001) - 1000) / 100000;
      lat += static_cast<double>(static_cast<int>(rng() % 2001) - 1000) / 100000;
      std::snprintf(buf, sizeof buf, "%s[%.5f,%.5f]", p ? "," : "", lon, lat);
      s += buf;
    }
    s += "]]}}";
  }
  return s + "]}";
}

void write(const fs::path& p, const std::string& bytes) {
  // The parent folders are created first because every path written here is nested under the
  // fixture folder.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // Fixed seeds make each run write the same bytes.
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  write(root / "refs/fm1-02-2-military-symbols.pdf", pdf(10'790'214));
  write(root / "data/countries-50m.geojson", geojson(8'000'000));
  write(root / "index.html",
        "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>bench</title>"
        "<script type=\"module\" src=\"/assets/index.js\"></script></head>"
        "<body><div id=\"root\"></div></body></html>\n");
  write(root / "assets/index.js", "document.getElementById('root').textContent = 'ready';\n");
  return 0;
}
