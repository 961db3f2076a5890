/*
 * Builds one HTML page out of many analysed files, as strings only, with no file access of its
 * own. AddFrame turns a frame's record into a section whose data- attributes carry the sorting and
 * filtering figures and whose tables carry the visible ones; AddFailure gathers the failed files
 * apart from these. Finish then joins head, controls, sections, failure list and script, so it has
 * to come after the last addition. In the browser the script reads the attributes back, which ties
 * its ids, keys and number format to the markup written here.
 */
#include "cli/sheet_page.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "cli/console_host.h"
#include "util/format.h"

namespace levrano::cli {
namespace {

// These serve both as keys into the record's sections and as labels on the page. Camera raw sensor
// channels don't use this list: SensorTable and the two figure functions walk whatever names the
// record holds.
constexpr std::array<const char*, 3> kChannels{"R", "G", "B"};

// The page's look and its sorting and filtering: our own, inline, nothing fetched.
constexpr std::string_view kStyle = R"(
body{font:14px/1.35 sans-serif;margin:0;background:#f4f4f4;color:#111}
header{position:sticky;top:0;background:#263238;color:#fff;padding:8px 16px;z-index:1}
header h1{font-size:18px;margin:0 0 4px}
header form{display:flex;flex-wrap:wrap;gap:12px;align-items:center}
header input[type=number]{width:5em}
main{padding:8px 16px}
.frame{display:flex;flex-wrap:wrap;gap:12px;align-items:flex-start;background:#fff;
border:1px solid #ccc;border-radius:4px;margin:0 0 10px;padding:8px}
.frame[hidden]{display:none}
.thumb{width:320px;height:auto;max-height:320px;object-fit:contain;background:#000}
.plot{border:1px solid #ddd}
figure{margin:0}
.figures{flex:1 1 400px;min-width:0;overflow-x:auto}
.figures h2{font-size:15px;margin:0 0 4px;word-break:break-all}
.figures table{border-collapse:collapse}
.figures th{text-align:left;font-weight:normal;color:#555;padding:0 8px 0 0;vertical-align:top;
white-space:nowrap}
.figures td{padding:0 8px 0 0}
.clipped{color:#b00;font-weight:bold}
.scale{font-size:12px;color:#555}
#failed li{margin:2px 0}
#failed .name{font-family:monospace}
)";

// Every change of a control writes the settings into the URL fragment and reapplies them, so a
// reload or a copied address restores the same view. A missing figure becomes NaN: sorting by
// headroom puts it last, and the negated comparisons hide it once a filter is set, so with a limit
// of 0.5 a frame without headroom disappears. Ties fall back to data-order, which keeps the order
// given. The element ids and the keys of compare must match the markup that Finish writes.
constexpr std::string_view kScript = R"(
(function () {
  var sheet = document.getElementById('sheet');
  var frames = Array.prototype.slice.call(sheet.querySelectorAll('.frame'));
  var sort = document.getElementById('sort');
  var name = document.getElementById('name');
  var clipped = document.getElementById('clipped');
  var headroom = document.getElementById('headroom');
  var shown = document.getElementById('shown');
  function num(frame, key) {
    var v = frame.getAttribute('data-' + key);
    return v === null || v === '' ? NaN : parseFloat(v);
  }
  function order(a, b) { return num(a, 'order') - num(b, 'order'); }
  var compare = {
    given: order,
    clipping: function (a, b) { return (num(b, 'clip') - num(a, 'clip')) || order(a, b); },
    headroom: function (a, b) {
      var x = num(a, 'headroom'), y = num(b, 'headroom');
      if (isNaN(x) !== isNaN(y)) { return isNaN(x) ? 1 : -1; }
      return (isNaN(x) ? 0 : x - y) || order(a, b);
    },
    name: function (a, b) {
      return a.getAttribute('data-name').localeCompare(b.getAttribute('data-name')) || order(a, b);
    }
  };
  function apply() {
    var key = compare[sort.value] ? sort.value : 'given';
    var text = name.value.toLowerCase();
    var limit = headroom.value === '' ? NaN : parseFloat(headroom.value);
    var count = 0;
    frames.slice().sort(compare[key]).forEach(function (frame) {
      var hide = (text !== '' && frame.getAttribute('data-name').toLowerCase().indexOf(text) < 0) ||
        (clipped.checked && !(num(frame, 'clip') > 0)) ||
        (!isNaN(limit) && !(num(frame, 'headroom') < limit));
      frame.hidden = hide;
      if (!hide) { count += 1; }
      sheet.appendChild(frame);
    });
    shown.textContent = count + ' of ' + frames.length + ' shown';
    document.body.setAttribute('data-sorted', key);
  }
  function state() {
    var parts = ['sort=' + encodeURIComponent(sort.value)];
    if (name.value !== '') { parts.push('name=' + encodeURIComponent(name.value)); }
    if (clipped.checked) { parts.push('clipped=1'); }
    if (headroom.value !== '') { parts.push('headroom=' + encodeURIComponent(headroom.value)); }
    history.replaceState(null, '', '#' + parts.join('&'));
    apply();
  }
  function fromFragment() {
    var values = {};
    location.hash.replace(/^#/, '').split('&').forEach(function (part) {
      var at = part.indexOf('=');
      if (at > 0) { values[part.slice(0, at)] = decodeURIComponent(part.slice(at + 1)); }
    });
    if (values.sort && compare[values.sort]) { sort.value = values.sort; }
    name.value = values.name || '';
    clipped.checked = values.clipped === '1';
    headroom.value = values.headroom || '';
    apply();
  }
  [sort, name, clipped, headroom].forEach(function (control) {
    control.addEventListener('input', state);
    control.addEventListener('change', state);
  });
  window.addEventListener('hashchange', fromFragment);
  fromFragment();
})();
)";

/// A figure rounded to `decimals` places, in the page's decimal mark.
std::string Figure(double value, int decimals, const std::string& mark) {
    // Scaling moves the wanted decimals in front of the point, where rounding to a whole number
    // can act on them: 12.3456 at 2 decimals becomes 1234.56, then 1235, then 12.35.
    const double scale = std::pow(10.0, decimals);
    return util::FormatShortest(util::RoundHalfEven(value * scale) / scale, mark);
}

/// Unrounded with "." for the script's attributes: one clipped pixel of millions still counts.
std::string Plain(double value) {
    // The page's own decimal mark must not be used here, because parseFloat stops at a comma and
    // would read "0,5" as 0.
    return util::FormatShortest(value, ".");
}

// Null is how a record says that a figure does not apply, and get<double>() throws on it, so the
// type is tested first.
double NumberOr(const Record& value, double fallback) {
    return value.is_number() ? value.get<double>() : fallback;
}

std::string PictureSource(const SheetPicture& picture) {
    // An address wins even when Bytes is filled. It is escaped because it lands inside a quoted
    // attribute; the base64 digits contain no character that HTML treats specially. Type is
    // inserted as it is and has to be a plain media type.
    if (!picture.Address.empty()) {
        return HtmlEscape(picture.Address);
    }
    return "data:" + picture.Type + ";base64," + Base64(picture.Bytes);
}

// Both arguments are taken as finished markup, since the cells may hold spans or a whole nested
// table. Callers therefore escape text from outside before they pass it in.
std::string Row(const std::string& title, const std::string& cells) {
    return "<tr><th>" + title + "</th><td>" + cells + "</td></tr>\n";
}

/// "R 0.1% G 0% B 2.5%", a clipped share in bold red.
std::string Shares(const Record& section, const std::string& mark) {
    // The section must hold an object for each of R, G and B: operator[] on a const json value
    // requires the key to exist and does not add it.
    std::string text;
    for (const char* channel : kChannels) {
        const double percent = NumberOr(section[channel]["percent"], 0.0);
        const auto pixels = section[channel]["pixels"];
        // The highlight follows the pixel count, not the printed percentage. With 3 clipped pixels
        // in 24 million the text rounds to 0%, yet the channel is still marked.
        const bool any = pixels.is_number() && pixels.get<double>() > 0;
        text += std::string(text.empty() ? "" : " ") + (any ? "<span class=\"clipped\">" : "") +
                channel + "&nbsp;" + Figure(percent, 2, mark) + "%" + (any ? "</span>" : "");
    }
    return text;
}

// Joins whichever of the three camera settings are present and above zero. An empty result tells
// AddFrame to leave the exposure row out.
std::string ExposureText(const imaging::CameraFields& camera, const std::string& mark) {
    std::vector<std::string> parts;
    if (camera.ExposureSeconds && *camera.ExposureSeconds > 0) {
        const double s = *camera.ExposureSeconds;
        // Times under a second are shown as a fraction: 0.004 gives 1 / 0.004 = 250, so "1/250 s".
        // From exactly 1 second on the time itself is printed. The test for a value above zero has
        // already ruled out a division by zero.
        parts.push_back(s < 1.0 ? "1/" + Figure(1.0 / s, 0, mark) + "&nbsp;s"
                                : Figure(s, 1, mark) + "&nbsp;s");
    }
    if (camera.FNumber && *camera.FNumber > 0) {
        parts.push_back("f/" + Figure(*camera.FNumber, 1, mark));
    }
    if (camera.Iso && *camera.Iso > 0) {
        parts.push_back("ISO&nbsp;" + std::to_string(*camera.Iso));
    }
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : " · ") + part;
    }
    return text;
}

// Returns an empty string when the record has no "channels"; AddFrame relies on this to print its
// note that there are no sensor figures.
std::string SensorTable(const Record& raw, const std::string& mark) {
    if (!raw.contains("channels")) {
        return {};
    }
    // The four table rows grow side by side in a single pass over the channels, so a column holds
    // the same channel in each of them. Their closing tags are added only at the return.
    std::string head = "<tr><th></th>";
    std::string saturation = "<tr><th>saturation</th>";
    std::string clipped = "<tr><th>clipped</th>";
    std::string headroom = "<tr><th>headroom</th>";
    for (const auto& [name, channel] : raw["channels"].items()) {
        head += "<th>" + HtmlEscape(name) + "</th>";
        saturation += "<td>" + Figure(NumberOr(channel["saturation"], 0.0), 0, mark) + "</td>";
        const double share = NumberOr(channel["clippedPercent"], 0.0);
        // The unrounded share decides the highlight, so a channel with 0.001% clipped is marked
        // although its cell reads 0%.
        clipped += std::string(share > 0 ? "<td class=\"clipped\">" : "<td>") +
                   Figure(share, 2, mark) + "%</td>";
        // A missing headroom gets a dash instead of the zero that NumberOr would supply, because 0
        // EV is a meaningful figure here.
        headroom += "<td>" +
                    (channel["headroomEV"].is_number()
                         ? Figure(channel["headroomEV"].get<double>(), 2, mark) + "&nbsp;EV"
                         : std::string("–")) +
                    "</td>";
    }
    return "<table class=\"sensor\">" + head + "</tr>" + saturation + "</tr>" + clipped + "</tr>" +
           headroom + "</tr></table>";
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
    // Control bytes are replaced first, so whatever text that step yields still passes through the
    // escaping below.
    const std::string plain = EscapeControlBytes(text);
    std::string out;
    out.reserve(plain.size());
    // One pass over the characters keeps the ampersands of the inserted references from being
    // escaped again: a<b&c becomes a&lt;b&amp;c. Replacing one character after another over the
    // whole string would have to begin with the ampersand.
    for (const char c : plain) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string Base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact final length, four digits for each started group of three bytes: 4 bytes give (4 +
    // 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make a 24-bit number that is cut into four 6-bit digits, highest first:
        // "Man" is 0x4D616E, which gives 19, 22, 5, 46 and so "TWFu". The top digit needs no mask
        // because v stays below 2^24.
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += kDigits[(v >> 6) & 63];
        out += kDigits[v & 63];
    }
    // One or two bytes are left over. The missing ones count as zero bits, and "=" stands for each
    // digit that would carry no data: "Ma" gives "TWE=" and "M" gives "TQ==".
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (two ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += two ? kDigits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

double ClippedShare(const Record& figures) {
    // The result is the highest share of a single channel, not a sum over the channels. Null
    // figures count as 0, so a file without figures sorts as unclipped.
    double worst = 0.0;
    // A camera raw's sensor figures are what clipped at capture; otherwise the burnt levels.
    if (figures.contains("cameraRaw") && figures["cameraRaw"].contains("channels")) {
        for (const auto& [name, channel] : figures["cameraRaw"]["channels"].items()) {
            worst = std::max(worst, NumberOr(channel["clippedPercent"], 0.0));
        }
        // Returning here keeps the burnt levels of the rendering out of the result, even when the
        // sensor shows no clipping at all.
        return worst;
    }
    // The counts rather than the rounded percentages, for the same reason.
    const double total = NumberOr(figures["pixels"]["total"], 0.0);
    // For 3 burnt pixels in 24,000,000 this gives 0.0000125, which is above zero, so the "clipped
    // only" filter keeps the frame. A total of 0 yields a share of 0 and avoids the division.
    for (const char* channel : kChannels) {
        const double pixels = NumberOr(figures["burnt"][channel]["pixels"], 0.0);
        worst = std::max(worst, total > 0 ? 100.0 * pixels / total : 0.0);
    }
    return worst;
}

std::optional<double> LeastHeadroom(const Record& figures) {
    if (!figures.contains("cameraRaw") || !figures["cameraRaw"].contains("channels")) {
        return std::nullopt;
    }
    // Stays empty until a channel with a numeric headroom turns up, so channels of 0.8, null and
    // 0.3 EV give 0.3, and a file whose channels are all null gives no value.
    std::optional<double> least;
    for (const auto& [name, channel] : figures["cameraRaw"]["channels"].items()) {
        if (channel["headroomEV"].is_number()) {
            const double ev = channel["headroomEV"].get<double>();
            least = least ? std::min(*least, ev) : ev;
        }
    }
    return least;
}

SheetPage::SheetPage(std::string decimalMark, std::string axis)
    : mark_(std::move(decimalMark)), axis_(std::move(axis)) {}

// The figures must have the shape that ReportRecord produces: "image", "pixels", "black", "burnt",
// "filledLevels" and "dynamicRange" are read without a check that they exist. Only "cameraRaw" may
// be absent.
void SheetPage::AddFrame(const SheetFrame& frame) {
    const Record& f = frame.Figures;
    const std::string name = HtmlEscape(frame.File);
    const std::optional<double> headroom = LeastHeadroom(f);
    // The count before the increment serves as data-order, so the first frame is 0. A missing
    // headroom leaves its attribute empty, which the script reads as NaN; writing 0 would sort
    // such files among those with the least headroom.
    std::string row = "<section class=\"frame\" data-order=\"" + std::to_string(frames_) +
                      "\" data-name=\"" + name + "\" data-clip=\"" + Plain(ClippedShare(f)) +
                      "\" data-headroom=\"" + (headroom ? Plain(*headroom) : std::string()) +
                      "\">\n";
    row += "<img class=\"thumb\" src=\"" + PictureSource(frame.Thumbnail) + "\" width=\"" +
           std::to_string(frame.Thumbnail.Width) + "\" height=\"" +
           std::to_string(frame.Thumbnail.Height) + "\" alt=\"" + name + "\">\n";
    row += "<figure><img class=\"plot\" src=\"" + PictureSource(frame.Plot) + "\" width=\"" +
           std::to_string(frame.Plot.Width) + "\" height=\"" + std::to_string(frame.Plot.Height) +
           "\" alt=\"histogram of " + name + "\"><figcaption class=\"scale\">" +
           HtmlEscape(frame.ScaleText) + "</figcaption></figure>\n";

    const Record& image = f["image"];
    std::string table;
    // Sizes and bit depths are whole numbers, so they skip Figure and its decimal mark. A null
    // prints as 0.
    const auto whole = [](const Record& value) {
        return std::to_string(static_cast<std::int64_t>(NumberOr(value, 0)));
    };
    table += Row("size", whole(image["width"]) + "&nbsp;×&nbsp;" + whole(image["height"]) + " (" +
                             Figure(NumberOr(image["megapixels"], 0), 2, mark_) + "&nbsp;Mpx), " +
                             whole(image["bitDepth"]) + "-bit");
    const std::string exposure = ExposureText(frame.Camera, mark_);
    if (!exposure.empty()) {
        table += Row("exposure", exposure);
    }
    table += Row("black", Shares(f["black"], mark_));
    table += Row("burnt", Shares(f["burnt"], mark_));
    std::string filled;
    for (const char* channel : kChannels) {
        const Record& c = f["filledLevels"][channel];
        filled += std::string(filled.empty() ? "" : " ") + channel + "&nbsp;" +
                  Figure(NumberOr(c["levels"], 0), 0, mark_) + "&nbsp;(" +
                  Figure(NumberOr(c["percentOfAvailable"], 0), 1, mark_) + "%)";
    }
    table += Row("filled levels", filled);
    const Record& range = f["dynamicRange"]["RGB"];
    // A null span means there is no range to show, and the whole row is left out.
    if (range["span"].is_number()) {
        table +=
            Row("dynamic range", Figure(range["span"].get<double>(), 0, mark_) + " levels (" +
                                     Figure(NumberOr(range["percentOfAvailable"], 0), 1, mark_) +
                                     "%), " + Figure(NumberOr(range["low"], 0), 0, mark_) + "…" +
                                     Figure(NumberOr(range["high"], 0), 0, mark_));
    }
    if (f.contains("cameraRaw")) {
        const Record& raw = f["cameraRaw"];
        const std::string format = raw.contains("format") && raw["format"].is_string()
                                       ? HtmlEscape(raw["format"].get<std::string>())
                                       : std::string("camera raw");
        const std::string sensor = SensorTable(raw, mark_);
        table += Row("sensor (" + format + ")",
                     sensor.empty() ? std::string("rendering only, no sensor figures") : sensor);
    }
    row += "<div class=\"figures\"><h2>" + name + "</h2><table>\n" + table + "</table></div>\n";
    row += "</section>\n";
    // The section is appended only when it is complete, and the counter follows. An exception
    // thrown while the row is being built leaves the page and its numbering as they were.
    rows_ += row;
    ++frames_;
}

// Failed files get no data-order and do not count as frames; only the page's heading and the list
// at its end mention them.
void SheetPage::AddFailure(const std::string& file, const std::string& reason) {
    failures_ += "<li><span class=\"name\">" + HtmlEscape(file) + "</span>: " + HtmlEscape(reason) +
                 "</li>\n";
    ++failed_;
}

std::string SheetPage::Finish() {
    // The frame count covers analysed files only, as in "3 files, 1 failed". The failed part is
    // dropped when it is zero.
    const std::string counts = std::to_string(frames_) + (frames_ == 1 ? " file" : " files") +
                               (failed_ == 0 ? "" : ", " + std::to_string(failed_) + " failed");
    std::string page;
    page.reserve(rows_.size() + failures_.size() + 8192);
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing from elsewhere: pictures inline or beside the page, style and script our own.
    page +=
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src "
        "data: 'self' file:; style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>Contact sheet: " + counts + "</title>\n<style>";
    page += kStyle;
    page += "</style>\n</head>\n<body>\n<header>\n<h1>Contact sheet: " + counts + "</h1>\n";
    // The option values are the keys of compare in kScript, and a value not found there falls back
    // to the order given. The form's submission is blocked because it would reload the page.
    page +=
        "<form id=\"controls\" onsubmit=\"return false\">\n"
        "<label>sort <select id=\"sort\"><option value=\"given\">as given</option>"
        "<option value=\"clipping\">most clipped first</option>"
        "<option value=\"headroom\">least headroom first</option>"
        "<option value=\"name\">by name</option></select></label>\n"
        "<label>name <input id=\"name\" type=\"search\"></label>\n"
        "<label><input id=\"clipped\" type=\"checkbox\"> clipped only</label>\n"
        "<label>headroom under <input id=\"headroom\" type=\"number\" step=\"0.1\"> "
        "EV</label>\n"
        "<span id=\"shown\"></span>\n<span class=\"scale\">histograms on the " +
        axis_ + " axis</span>\n</form>\n</header>\n";
    page += "<main id=\"sheet\">\n";
    page += rows_;
    // The rows are now in the page. After this a second call would still count the frames in its
    // heading but show none of them.
    rows_.clear();
    page += "</main>\n";
    // The list stands outside the "sheet" element, so sorting and filtering leave it alone.
    if (failed_ != 0) {
        page += "<section id=\"failed\"><h2>Failed files</h2>\n<ul>\n" + failures_ +
                "</ul>\n"
                "</section>\n";
    }
    // The script runs as soon as the browser reaches it and looks up its elements at once, so it
    // has to follow the controls and the sections.
    page += "<script>";
    page += kScript;
    page += "</script>\n</body>\n</html>\n";
    return page;
}

}  // namespace levrano::cli
