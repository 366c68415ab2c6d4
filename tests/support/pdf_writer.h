// A small PDF writer for tests: pages of given sizes with raw content
// streams, a standard font (/F1, Helvetica), form XObjects with matrices,
// RGB images, graphics states, annotations with an appearance and push-button
// fields of an interactive form. Every page and form shares one resource
// dictionary, so any content may use any font, form, image or state by name.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace karv::test {

using Matrix = std::array<float, 6>;
inline constexpr Matrix kIdentity{1, 0, 0, 1, 0, 0};

inline std::string num(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(v));
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

inline std::string nums(std::initializer_list<float> vs) {
  std::string s;
  for (float v : vs) {
    if (!s.empty()) s += ' ';
    s += num(v);
  }
  return s;
}

// Content-stream snippets.
namespace ops {
inline std::string fill_rgb(float r, float g, float b) { return nums({r, g, b}) + " rg\n"; }
inline std::string stroke_rgb(float r, float g, float b) { return nums({r, g, b}) + " RG\n"; }
inline std::string line_width(float w) { return num(w) + " w\n"; }
inline std::string cm(const Matrix& m) { return nums({m[0], m[1], m[2], m[3], m[4], m[5]}) + " cm\n"; }
inline std::string move(float x, float y) { return nums({x, y}) + " m\n"; }
inline std::string line(float x, float y) { return nums({x, y}) + " l\n"; }
inline std::string curve(float x1, float y1, float x2, float y2, float x3, float y3) {
  return nums({x1, y1, x2, y2, x3, y3}) + " c\n";
}
inline std::string rect(float x, float y, float w, float h) { return nums({x, y, w, h}) + " re\n"; }
inline std::string filled_rect(float x, float y, float w, float h, float r, float g, float b) {
  return "q\n" + fill_rgb(r, g, b) + rect(x, y, w, h) + "f\nQ\n";
}
// Text in the standard font /F1 (Helvetica) at its baseline origin.
inline std::string text(float x, float y, float size, const std::string& s) {
  std::string esc;
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') esc += '\\';
    esc += c;
  }
  return "BT /F1 " + num(size) + " Tf " + nums({x, y}) + " Td (" + esc + ") Tj ET\n";
}
inline std::string draw(const std::string& name) { return "/" + name + " Do\n"; }
}  // namespace ops

class PdfWriter {
 public:
  // Adds a page of w x h points (MediaBox [0 0 w h]); returns its index.
  int add_page(float w, float h, std::string content = {}, int rotate = 0) {
    pages_.push_back(Page{w, h, std::move(content), rotate, {}});
    return static_cast<int>(pages_.size()) - 1;
  }
  void append_content(int page, const std::string& content) { pages_.at(page).content += content; }

  // A form XObject; returns its resource name (draw it with ops::draw).
  std::string add_form(std::string content, const Matrix& matrix = kIdentity,
                       std::array<float, 4> bbox = {-10000, -10000, 10000, 10000}) {
    const std::string name = "Fm" + std::to_string(xobjects_.size() + 1);
    std::string dict = "/Type /XObject /Subtype /Form /BBox [" + nums({bbox[0], bbox[1], bbox[2], bbox[3]}) +
                       "] /Matrix [" + nums({matrix[0], matrix[1], matrix[2], matrix[3], matrix[4], matrix[5]}) +
                       "] /Resources 3 0 R";
    xobjects_.push_back({name, stream_object(dict, content)});
    return name;
  }

  // An RGB image of w x h pixels, 8 bits each (rgb.size() == w * h * 3);
  // drawn into the unit square, so place it with ops::cm.
  std::string add_image_rgb(int w, int h, const std::string& rgb) {
    const std::string name = "Im" + std::to_string(xobjects_.size() + 1);
    std::string dict = "/Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " +
                       std::to_string(h) + " /ColorSpace /DeviceRGB /BitsPerComponent 8";
    xobjects_.push_back({name, stream_object(dict, rgb)});
    return name;
  }

  // A graphics-state dictionary body, e.g. "/CA 0 /ca 0"; use it with
  // "/<name> gs".
  std::string add_ext_gstate(const std::string& body) {
    const std::string name = "GS" + std::to_string(gstates_.size() + 1);
    gstates_.push_back({name, "<< /Type /ExtGState " + body + " >>"});
    return name;
  }

  // An annotation (e.g. "Square", "Stamp") at rect [x0 y0 x1 y1] whose normal
  // appearance is `appearance`, drawn in the rectangle's own coordinates.
  void add_annotation(int page, const std::string& subtype, std::array<float, 4> rect, const std::string& appearance) {
    pages_.at(page).annots.push_back(Annot{subtype, rect, appearance, false, {}});
  }

  // A push-button field of the document's interactive form, with its
  // appearance, on the page.
  void add_button_field(int page, const std::string& field_name, std::array<float, 4> rect,
                        const std::string& appearance) {
    pages_.at(page).annots.push_back(Annot{"Widget", rect, appearance, true, field_name});
  }

  std::string build() const {
    std::vector<std::string> objs(3);  // 1 catalog, 2 page tree, 3 resources
    auto add = [&](std::string body) {
      objs.push_back(std::move(body));
      return static_cast<int>(objs.size());
    };
    const int font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    std::string xo, gs;
    for (const auto& x : xobjects_) xo += " /" + x.name + " " + std::to_string(add(x.body)) + " 0 R";
    for (const auto& g : gstates_) gs += " /" + g.name + " " + std::to_string(add(g.body)) + " 0 R";
    objs[2] = "<< /Font << /F1 " + std::to_string(font) + " 0 R >> /XObject <<" + xo + " >> /ExtGState <<" + gs +
              " >> >>";

    std::string kids, fields;
    for (const auto& p : pages_) {
      const int page_obj = add("");  // filled below, once its annotations have numbers
      const int content = add(stream_object("", p.content));
      std::string annots;
      for (const auto& a : p.annots) {
        const float w = a.rect[2] - a.rect[0], h = a.rect[3] - a.rect[1];
        const int ap = add(stream_object("/Type /XObject /Subtype /Form /BBox [0 0 " + nums({w, h}) +
                                             "] /Resources 3 0 R",
                                         a.appearance));
        std::string body = "<< /Type /Annot /Subtype /" + a.subtype + " /Rect [" +
                           nums({a.rect[0], a.rect[1], a.rect[2], a.rect[3]}) + "] /F 4 /P " +
                           std::to_string(page_obj) + " 0 R /AP << /N " + std::to_string(ap) + " 0 R >>";
        if (a.field) body += " /FT /Btn /Ff 65536 /T (" + a.field_name + ")";
        body += " >>";
        const int annot = add(body);
        annots.append(" ").append(std::to_string(annot)).append(" 0 R");
        if (a.field) fields.append(" ").append(std::to_string(annot)).append(" 0 R");
      }
      objs[page_obj - 1] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + nums({p.w, p.h}) +
                           "] /Resources 3 0 R /Contents " + std::to_string(content) + " 0 R" +
                           (p.rotate ? " /Rotate " + std::to_string(p.rotate) : "") +
                           (annots.empty() ? "" : " /Annots [" + annots + " ]") + " >>";
      kids.append(" ").append(std::to_string(page_obj)).append(" 0 R");
    }
    objs[0] = "<< /Type /Catalog /Pages 2 0 R" +
              (fields.empty() ? std::string() : " /AcroForm << /Fields [" + fields + " ] >>") + " >>";
    objs[1] = "<< /Type /Pages /Kids [" + kids + " ] /Count " + std::to_string(pages_.size()) + " >>";

    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objs.size(); ++i) {
      offsets.push_back(out.size());
      out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
      char line[24];
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
      out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
  }

 private:
  static std::string stream_object(const std::string& dict, const std::string& data) {
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
  }
  struct Annot {
    std::string subtype;
    std::array<float, 4> rect;
    std::string appearance;
    bool field;
    std::string field_name;
  };
  struct Page {
    float w, h;
    std::string content;
    int rotate;
    std::vector<Annot> annots;
  };
  struct Named {
    std::string name, body;
  };
  std::vector<Page> pages_;
  std::vector<Named> xobjects_;
  std::vector<Named> gstates_;
};

}  // namespace karv::test
