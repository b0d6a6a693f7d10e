#include "html.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa". The tests use it to prove that a marker is unique before they cut
// a page at it.
std::size_t count(const std::string &text, const std::string &part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Needs no length check: compare() clamps the range to the text, so a text shorter than the prefix
// simply compares unequal.
bool startsWith(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string &text, const std::string &suffix) {
  // The size test has to come first. With a suffix longer than the text the unsigned subtraction
  // would wrap round, and compare() throws when its start lies past the end.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Texts spliced into the pages: real lists as the database layer makes them
// and bytes that a page generator must not escape or drop.
const std::vector<std::string> kSplicedTexts = {
    "",
    "\"ESP0\"",
    "\"ESP0\",\"ESP1\",\"ESP12\"",
    "1797849431828,1797849431840",
    "0,-1.5,1013.25",
    "</script><b>&amp;\"'\\\n]",
};

TEST(IndexPage, NodeListGoesUnchangedBetweenTheArrayBrackets) {
  const std::string bare = getIndexHTML("");
  // Has to stop the test on failure: the cut below relies on find() succeeding, and a second
  // "nodes=[" would leave it open which one takes the list.
  ASSERT_EQ(count(bare, "nodes=["), 1u);
  // The marker is 7 characters long, so the cut falls right behind the bracket and the tail begins
  // with the closing one.
  const std::size_t cut = bare.find("nodes=[") + 7;
  const std::string head = bare.substr(0, cut);
  const std::string tail = bare.substr(cut);
  EXPECT_TRUE(startsWith(head, "<!DOCTYPE html>"));
  EXPECT_TRUE(startsWith(tail, "]"));
  EXPECT_TRUE(endsWith(tail, "</html>\n"));
  // Equality of the whole page shows more than a search for the list would: it also fails when the
  // list is inserted twice or when its content changes the text around it. The last sample holds
  // quotes, a backslash, a line break, a bracket and a closing script tag, so common forms of
  // escaping would show up here.
  for (const std::string &list : kSplicedTexts)
    EXPECT_EQ(getIndexHTML(list), head + list + tail) << list;
}

// The chart page for empty series, cut at its two splice points.
struct GraphPieces {
  // Piece a ends where the first series goes in, b runs from there to the place of the second, and
  // c is the rest. A page for series x and y is therefore a + x + b + y + c.
  std::string a, b, c;
};

// Gives three empty pieces when the page has fewer than two markers. The expectations on the
// pieces' ends then fail in the calling test.
GraphPieces graphPieces() {
  const std::string bare = getGraphContent("", "");
  GraphPieces p;
  const std::size_t first = bare.find("data: [");
  const std::size_t second = bare.find("data: [", first + 1);
  // Covers a missing first marker as well: npos + 1 wraps to 0, so the second search scans the
  // page from the start and finds nothing either.
  if (second == std::string::npos) return p;
  p.a = bare.substr(0, first + 8);  // "data: [" and its line break
  // The two arrays are laid out differently: the first has a line break after its bracket, hence 8
  // characters, and the second takes its values right behind the bracket, hence 7. With markers at
  // 100 and 300, b starts at 108 and is 307 - 108 = 199 characters long.
  p.b = bare.substr(first + 8, second + 7 - (first + 8));
  p.c = bare.substr(second + 7);
  return p;
}

TEST(GraphPage, SeriesGoUnchangedIntoTheTwoArrays) {
  const std::string bare = getGraphContent("", "");
  // With a third marker, graphPieces() would still cut at the first two, so the number is settled
  // before the pieces are used.
  ASSERT_EQ(count(bare, "data: ["), 2u);
  const GraphPieces p = graphPieces();
  EXPECT_TRUE(endsWith(p.a, "data: [\n"));
  EXPECT_TRUE(startsWith(p.b, "]"));
  EXPECT_TRUE(endsWith(p.b, "data: ["));
  EXPECT_TRUE(startsWith(p.c, "],"));
  EXPECT_TRUE(endsWith(p.c, "</html>\n"));
  // Guards the cutting itself: if the pieces did not join up to the original page, the comparisons
  // below would measure against a wrong template.
  EXPECT_EQ(p.a + p.b + p.c, bare);
  for (const std::string &x : kSplicedTexts) {
    for (const std::string &y : kSplicedTexts) {
      // Pairs every sample with every other and with itself. Pairs of different texts catch
      // swapped arguments, and pairs with one empty text catch a series that lands in the wrong
      // array.
      EXPECT_EQ(getGraphContent(x, y), p.a + x + p.b + y + p.c) << x << " | " << y;
    }
  }
}

TEST(GraphPage, TimesAreTheCategoriesAndValuesTheLine) {
  const std::string page = getGraphContent("1000,2000", "40,41.5");
  const std::size_t categories = page.find("type: \"category\"");
  // The line break belongs to the first array only, as in graphPieces(). This search and the one
  // for the values therefore tell the arrays apart, and exchanged arguments would make both fail.
  const std::size_t times = page.find("data: [\n1000,2000]");
  const std::size_t line = page.find("type: \"line\"");
  const std::size_t values = page.find("data: [40,41.5],");
  ASSERT_NE(times, std::string::npos);
  ASSERT_NE(values, std::string::npos);
  // A missing category marker fails here too, since npos is the largest size_t and cannot be less
  // than a found position.
  EXPECT_LT(categories, times);
  EXPECT_LT(times, values);
  EXPECT_LT(values, line);
}

// Reads the declarations of an inline style attribute into a map.
std::map<std::string, std::string> inlineStyle(const std::string &page, const std::string &tag) {
  std::map<std::string, std::string> style;
  const std::size_t at = page.find(tag);
  // An absent tag gives an empty map, which differs from each of the expected maps, so the callers
  // need no check of their own.
  if (at == std::string::npos) return style;
  // Takes the first style attribute after the start of the tag, so the tag asked for must carry
  // one itself. The 7 used below is the length of the attribute's name, equals sign and opening
  // quote.
  const std::size_t open = page.find("style=\"", at);
  const std::size_t close = page.find('"', open + 7);
  const std::string text = page.substr(open + 7, close - open - 7);
  std::size_t from = 0;
  // Splits at semicolons, and the last declaration may go without one. For "height: 100%; margin:
  // 0" (23 characters) the first round ends at 12 and the next starts at 13; the second finds no
  // semicolon, ends at 23 and sets the start to 24, which stops the loop.
  while (from < text.size()) {
    std::size_t end = text.find(';', from);
    if (end == std::string::npos) end = text.size();
    const std::string declaration = text.substr(from, end - from);
    const std::size_t colon = declaration.find(':');
    // Works on its own copy of the string. The casts to unsigned char are needed because
    // std::isspace is undefined for negative values, which a plain char can hold for bytes above
    // 127.
    auto trim = [](std::string s) {
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
      return s;
    };
    // A piece without a colon, such as the blanks after a final semicolon, is dropped. Only the
    // first colon divides, so a value may contain more of them, and a repeated property keeps its
    // last value.
    if (colon != std::string::npos)
      style[trim(declaration.substr(0, colon))] = trim(declaration.substr(colon + 1));
    from = end + 1;
  }
  return style;
}

TEST(GraphPage, NoticeIsHiddenRedBoxInTheMiddle) {
  const std::string page = getGraphContent("", "");
  const std::map<std::string, std::string> expected = {
      {"visibility", "hidden"}, {"position", "fixed"}, {"background-color", "red"},
      {"color", "white"},       {"left", "40%"},       {"top", "45%"},
      {"width", "20%"},         {"height", "10%"},     {"text-align", "center"},
      {"line-height", "80px"},
  };
  // Compares the complete map: a surplus declaration fails just as a missing or changed one does,
  // while their order in the attribute is free. The tag is given without its closing bracket
  // because attributes follow.
  EXPECT_EQ(inlineStyle(page, "<div id=\"alert\""), expected);
  EXPECT_NE(page.find("<div class=\"alerttext\">No data!</div></div>"), std::string::npos);
  EXPECT_EQ(inlineStyle(page, "<div id=\"container\""),
            (std::map<std::string, std::string>{{"height", "100%"}}));
  EXPECT_EQ(inlineStyle(page, "<body"),
            (std::map<std::string, std::string>{{"height", "100%"}, {"margin", "0"}}));
}

// Each page holds these pieces, in this order.
struct Landmarks {
  // Also becomes the suffix of the test's name, so it must be unique in the table and made of
  // letters, digits or underscores.
  std::string page;
  std::string text;
  std::vector<std::string> inOrder;
};

// GoogleTest finds this overload through the parameter's namespace and prints the short page name
// where it would otherwise dump the struct, whole page text included.
void PrintTo(const Landmarks &l, std::ostream *os) { *os << l.page; }

class FixedPieces : public testing::TestWithParam<Landmarks> {};

TEST_P(FixedPieces, AppearInDocumentOrder) {
  const Landmarks &l = GetParam();
  std::size_t from = 0;
  for (const std::string &piece : l.inOrder) {
    // Searching from the end of the previous piece enforces the order and makes repeated entries
    // count separately: the dashboard lists its column tag three times and needs three
    // occurrences.
    const std::size_t at = l.text.find(piece, from);
    // Must end the test, because adding a length to npos would wrap to a small number and let
    // later pieces match near the top of the page.
    ASSERT_NE(at, std::string::npos) << l.page << ": missing, or out of order: " << piece;
    // In the dashboard the 15 characters of the doctype sit at 0, so the search for the next piece
    // starts at 15.
    from = at + piece.size();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, FixedPieces,
    testing::Values(
        Landmarks{"dashboard",
                  getIndexHTML(""),
                  {"<!DOCTYPE html>",
                   "<html>",
                   "<meta charset=\"utf-8\">",
                   "<title>kiv html</title>",
                   "<link rel=\"stylesheet\" "
                   "href=\"https://fonts.googleapis.com/css2?family="
                   "Material+Symbols+Outlined:opsz,wght,FILL,GRAD@20..48,100..700,0.."
                   "1,-50..200\"",
                   "<link rel=\"stylesheet\" href=\"index.css\">",
                   "<script>",
                   "var nodes=[]",
                   "var NodeSelected = \"None\"",
                   "function changeImage2Index()",
                   "\"/status.html\"",
                   "\"black\"",
                   "\"now on : index\"",
                   "function changeImage2airPressure()",
                   "\"white\"",
                   "\"/GetGraph?DATAname=airPressure&Nodename=\" + NodeSelected",
                   "\"now on : \" + NodeSelected + \"|airPressure\"",
                   "\"None of node selected\"",
                   "function changeImage2lumen()",
                   "function changeImage2humidity()",
                   "function nodeOnClick()",
                   "function Nodelist()",
                   "document.write(",
                   "</script>",
                   "</head>",
                   "<body>",
                   "<div class=\"header\">",
                   "<a class=\"rightheader\" href=\"setup.html\"><span "
                   "class=\"material-symbols-outlined\">settings</span></a>",
                   "<a class=\"newview\" href=\"/dashboard\">",
                   "<div class=\"box\">",
                   "<div class=\"column\">",
                   "<div class=\"leftpanel\">",
                   "<div class=\"title\">Node list</div>",
                   "<div class=\"nodelist\"><script>Nodelist();</script></div>",
                   "<div class=\"column\">",
                   "<div class=\"graphstatus\">",
                   "<div class=\"text\" id=\"status\">now on : index</div>",
                   "<iframe class=\"webview\" id=\"graph\" "
                   "src=\"/status.html\"></iframe>",
                   "<div class=\"buttonlist\">",
                   "<a class=\"graphbutton\" "
                   "onclick=\"changeImage2Index()\">Index</a>",
                   "<a class=\"graphbutton\" "
                   "onclick=\"changeImage2airPressure()\">airPressure</a>",
                   "<a class=\"graphbutton\" "
                   "onclick=\"changeImage2lumen()\">lumen</a>",
                   "<a class=\"graphbutton\" "
                   "onclick=\"changeImage2humidity()\">humidity</a>",
                   "<div class=\"column\"></div>",
                   "<div class=\"bottom\">",
                   "<div class=\"text\">",
                   "</body>",
                   "</html>"}},
        Landmarks{"chart",
                  getGraphContent("", ""),
                  {"<!DOCTYPE html>", "<html lang=\"en\" style=\"height: 100%\">",
                   "<meta charset=\"utf-8\">", "</head>", "<div id=\"container\"",
                   "<div id=\"alert\"", "No data!",
                   "<script type=\"text/javascript\" "
                   "src=\"https://cdn.jsdelivr.net/npm/echarts@4.3.0/dist/"
                   "echarts.min.js\"",
                   "xAxis: {", "type: \"category\"", "yAxis: {", "type: \"value\"", "series: [",
                   "type: \"line\"", "myChart.setOption(option);", "addEventListener(\"resize\"",
                   "myChart.resize();", "getElementById(\"alert\").style.visibility = \"visible\"",
                   // The chart is made once the library has arrived.
                   "echarts.init(dom, null, {", "renderer: \"canvas\"", "useDirtyRect: false",
                   "</html>"}},
        Landmarks{"status",
                  getStatusHTML(),
                  {"<head>", "<link rel=\"stylesheet\" href=\"index.css\">", "</head>",
                   "<div class=\"statusbox\">",
                   "<iframe src=\"/GetstatusLeft\" class=\"left\" "
                   "frameborder=\"0\"",
                   "<iframe src=\"/GetstatusRight\" class=\"right\" "
                   "frameborder=\"0\"",
                   "</div>", "</body>"}},
        Landmarks{"setup",
                  getSetupHTML(),
                  {"<!DOCTYPE html>", "<html lang=\"cn\">", "<meta charset=\"UTF-8\">",
                   "<meta name=\"viewport\" content=\"width=device-width, "
                   "initial-scale=1.0\">",
                   "<link rel=\"stylesheet\" href=\"index.css\">", "<title>setup</title>",
                   "<div class=\"inputview\">", "<div class=\"inputview2\">",
                   "<form action=\"/postSetup\" method=\"post\" class=\"formdiv\">",
                   "<input type=\"submit\" value=\"\xe6\x8f\x90\xe4\xba\xa4\" "
                   "class=\"inputbutton\">",
                   "<a class=\"return\" "
                   "href=\"/\">\xe8\xbf\x94\xe5\x9b\x9e\xe4\xb8\xbb\xe9\xa1\xb5"
                   "</a>",
                   "</form>", "</html>"}}),
    [](const testing::TestParamInfo<Landmarks> &info) { return info.param.page; });

TEST(StatusPage, HeadHoldsOnlyTheStylesheetLink) {
  const std::string page = getStatusHTML();
  const std::size_t open = page.find("<head>");
  const std::size_t close = page.find("</head>");
  ASSERT_NE(close, std::string::npos);
  // Takes what lies between the two tags; 6 is the length of the opening one.
  std::string head = page.substr(open + 6, close - open - 6);
  // Strips all whitespace, so indentation and line breaks in the head do not matter. The blanks
  // inside the link tag go as well, which is why the expected text runs its words together.
  head.erase(std::remove_if(head.begin(), head.end(),
                            [](unsigned char c) { return std::isspace(c) != 0; }),
             head.end());
  EXPECT_EQ(head, "<linkrel=\"stylesheet\"href=\"index.css\">");
}

// The value of attribute `name` in one tag ("" when absent; a bare attribute
// gives "present").
std::string attribute(const std::string &tag, const std::string &name) {
  // The leading blank keeps a name from matching in the middle of a longer word.
  const std::size_t at = tag.find(" " + name);
  if (at == std::string::npos) return "";
  const std::size_t after = at + 1 + name.size();
  // An attribute written with an empty value gives "" and not "present", so the two spellings stay
  // distinguishable.
  if (tag.compare(after, 2, "=\"") != 0) return "present";
  // In `<input id="a" required>` the blank before id is at 6, so the name ends at 9, the value
  // starts at 11 and the quote at 12 closes it: 12 - 9 - 2 = 1 character, "a".
  return tag.substr(after + 2, tag.find('"', after + 2) - after - 2);
}

TEST(SetupPage, FiveRequiredLabelledInputsInOrder) {
  const std::string page = getSetupHTML();
  struct Field {
    std::string label, id, name, type;
  };
  // The id and the name of an input are separate values: the second entry spells them with
  // different case, "SQLserverIP" and "SQLserverip". The label refers to the id, while a browser
  // submits the field under its name, so neither can stand in for the other.
  const std::vector<Field> expected = {
      {"\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8\xe8\x81\x86\xe5\x90\xac\xe7\xab"
       "\xaf\xe5\x8f\xa3:",
       "serverPort", "serverPort", "text"},
      {"SQL\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8\xe5\x9f\x9f\xe5\x90\x8d:", "SQLserverIP",
       "SQLserverip", "text"},
      {"SQL\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8\xe7\xab\xaf\xe5\x8f\xa3:", "SQLserverPort",
       "SQLserverPort", "text"},
      {"SQL\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8\xe8\xb4\xa6\xe5\x8f\xb7:", "username", "username",
       "text"},
      {"SQL\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8\xe5\xaf\x86\xe7\xa0\x81:", "password", "password",
       "password"},
  };
  std::vector<Field> found;
  std::size_t from = page.find("<form");
  // Pairs each label after the start of the form with the first input that follows it. An input
  // without a label of its own, such as the submit button, is not collected.
  for (;;) {
    const std::size_t label = page.find("<label", from);
    if (label == std::string::npos) break;
    const std::string labelTag = page.substr(label, page.find('>', label) - label + 1);
    const std::size_t textStart = label + labelTag.size();
    const std::string text = page.substr(textStart, page.find("</label>", textStart) - textStart);
    const std::size_t input = page.find("<input", textStart);
    const std::string inputTag = page.substr(input, page.find('>', input) - input + 1);
    // This link is what makes a click on the label focus its input.
    EXPECT_EQ(attribute(labelTag, "for"), attribute(inputTag, "id")) << text;
    // Accepts only the bare attribute: attribute() returns the written value when there is one.
    EXPECT_EQ(attribute(inputTag, "required"), "present") << text;
    EXPECT_EQ(page.compare(input + inputTag.size(), 4, "<br>"), 0) << text;
    found.push_back({text, attribute(inputTag, "id"), attribute(inputTag, "name"),
                     attribute(inputTag, "type")});
    // Moves past the label just read, so that each round makes progress and the loop ends after
    // the last label.
    from = input;
  }
  // Stops the test on a different length, since the loop below indexes both vectors with the same
  // number.
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(found[i].label, expected[i].label) << i;
    EXPECT_EQ(found[i].id, expected[i].id) << i;
    EXPECT_EQ(found[i].name, expected[i].name) << i;
    EXPECT_EQ(found[i].type, expected[i].type) << i;
  }
}

// The stylesheet with its nesting resolved: full selector path to the
// declarations written for it, as "property: value".
using FlatSheet = std::map<std::string, std::vector<std::string>>;

// Narrows a half-open range [a, b) from both sides. For a blank string the first loop brings a up
// to b, the second does nothing, and the result is empty.
std::string trimmed(const std::string &s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Resolves nested rules the way a browser does for these selectors: "&x"
// appends to the outer selector, anything else is a descendant of it.
// Fails the test on an unbalanced brace.
FlatSheet flatten(std::string css) {
  // Comments go first, because a brace or semicolon inside one would otherwise be taken for
  // structure by the loop below.
  for (std::size_t c = css.find("/*"); c != std::string::npos; c = css.find("/*"))
    css.erase(c, css.find("*/", c) + 2 - c);
  FlatSheet sheet;
  // Stack of the rules open at this point, innermost last. Each entry is a full selector already,
  // so a nested rule needs to look only at the top one.
  std::vector<std::string> path;
  // Text since the last brace or semicolon. Whether it is a selector or a declaration is known
  // only when the character that ends it arrives.
  std::string pending;
  for (const char ch : css) {
    if (ch == '{') {
      const std::string selector = trimmed(pending);
      pending.clear();
      std::string full = selector;
      // Inside ".material-symbols-outlined", "&:hover" becomes ".material-symbols-outlined:hover"
      // without a blank; inside "body .header", ".rightheader" becomes "body .header .rightheader"
      // with one.
      if (!path.empty())
        full = selector[0] == '&' ? path.back() + selector.substr(1) : path.back() + " " + selector;
      path.push_back(full);
      // Creates the entry even for a rule that holds only nested rules. A selector that occurs
      // twice gathers its declarations in one entry.
      sheet[full];
    } else if (ch == '}' || ch == ';') {
      // A closing brace ends a declaration too, so the last one in a rule may lack its semicolon.
      // It has to be stored before the brace pops the rule it belongs to.
      const std::string declaration = trimmed(pending);
      pending.clear();
      if (!declaration.empty()) {
        EXPECT_FALSE(path.empty()) << "declaration outside a rule: " << declaration;
        // EXPECT_FALSE records the failure but lets the loop go on, and back() on an empty vector
        // is undefined, hence the second check. The pop below is guarded for the same reason.
        if (!path.empty()) sheet[path.back()].push_back(declaration);
      }
      if (ch == '}') {
        EXPECT_FALSE(path.empty()) << "unbalanced }";
        if (!path.empty()) path.pop_back();
      }
    } else {
      pending += ch;
    }
  }
  // A selector still on the stack at the end means that a closing brace is absent; the message
  // names the innermost one.
  EXPECT_TRUE(path.empty()) << "unclosed rule " << (path.empty() ? "" : path.back());
  return sheet;
}

TEST(Stylesheet, NestedRulesResolveToThePagesSelectors) {
  const FlatSheet sheet = flatten(getIndexCSS());
  // Prefixes as flatten() builds them. They must repeat the nesting of the stylesheet exactly,
  // since the lookup below compares whole selectors.
  const std::string list = "body .box .column .leftpanel .nodelist";
  const std::string middle = "body .box .column:nth-child(2)";
  // Declarations that carry the layout and the colours.
  const std::vector<std::pair<std::string, std::vector<std::string>>> rules = {
      {"*", {"margin: 0px", "padding: 0px", "box-sizing: border-box", "font-size: 24px"}},
      {".material-symbols-outlined", {"font-size: 50px", "color: black", "transition: 0.2s"}},
      {".material-symbols-outlined:hover", {"color: red", "transition: 0.2s"}},
      {"body", {"height: 100vh", "display: flex", "flex-direction: column"}},
      {"body .header", {"flex: 1", "border: 1px solid", "position: relative"}},
      {"body .header .rightheader",
       {"position: absolute", "right: 0px", "width: 5vh", "height: 100%"}},
      {"body .box", {"flex: 18", "display: flex", "flex-direction: row"}},
      {"body .box .column", {"flex: 1"}},
      {"body .box .column .leftpanel", {"width: 100%", "height: 100%"}},
      {list, {"margin-left: 5%", "height: 100%"}},
      {list + " .node0",
       {"height: 34px", "border-radius: 5px", "width: 95%", "margin-bottom: 1px",
        "border-color: rgb(214, 60, 60)",
        "background-image: linear-gradient(to right, rgb(255, 161, 161), "
        "rgb(214, 60, 60))"}},
      {list + " .node0 .nodeName", {"margin-left: 10px", "display: inline-block"}},
      {list + " .node1",
       {"height: 34px", "border-radius: 5px", "width: 95%", "border-color: rgb(36, 187, 36)",
        "background-image: linear-gradient(to right, rgb(161, 255, 161), "
        "rgb(36, 187, 36))"}},
      {list + " .node1 .nodeName", {"margin-left: 20px", "display: inline-block"}},
      {"body .box .column .title", {"height: 5%", "padding-top: 3%", "text-align: center"}},
      {middle, {"flex: 5", "display: flex", "flex-direction: column"}},
      {middle + " .graphstatus", {"flex: 1", "justify-content: center", "align-items: center"}},
      {middle + " .graphstatus .text", {"text-align: center"}},
      {middle + " .webview", {"flex: 18", "width: 100%", "background-color: black"}},
      {middle + " .buttonlist", {"flex: 1", "display: flex"}},
      {middle + " .buttonlist .graphbutton",
       {"flex: 1", "height: 100%", "background-color: rgb(0, 0, 0)", "color: rgb(255, 255, 255)",
        "text-decoration: none"}},
      {"body .bottom", {"flex: 1", "border: 1px solid"}},
      {".statusbox", {"height: 100%"}},
      {".statusbox .left",
       {"float: left", "height: 100%", "width: 50%", "background-color: black"}},
      {".statusbox .right",
       {"float: right", "height: 100%", "width: 50%", "background-color: black"}},
      {"body .inputview", {"height: 100vh", "justify-content: center", "align-items: center"}},
      {"body .inputview .inputview2", {"display: flex", "justify-content: center"}},
      {"body .inputview .inputview2 .return",
       {"border-radius: 3px", "background-color: rgb(240, 240, 240)", "width: max-content",
        "margin-top: 10px", "margin-left: 10px", "color: black"}},
  };
  for (const auto &[selector, declarations] : rules) {
    const auto rule = sheet.find(selector);
    // Ends the test at an absent selector, because the iterator is dereferenced next. Missing
    // declarations are only recorded, so one run lists all that a rule lacks.
    ASSERT_NE(rule, sheet.end()) << "no rule for " << selector;
    for (const std::string &declaration : declarations) {
      // Looks for the listed declarations alone; a rule may hold more, in any order. The text must
      // match exactly, including the blank after the colon, as flatten() trims only the ends.
      EXPECT_NE(std::find(rule->second.begin(), rule->second.end(), declaration),
                rule->second.end())
          << selector << " lacks " << declaration;
    }
  }
}

TEST(Stylesheet, IsWrittenNested) {
  const std::string css = getIndexCSS();
  // No flat descendant selectors: every inner rule sits inside its outer one.
  EXPECT_EQ(css.find("body ."), std::string::npos);
  // flatten() gives the same path for a rule written flat and for one written nested, so the test
  // above cannot tell them apart; the raw text can.
  EXPECT_EQ(css.find(".statusbox ."), std::string::npos);
  EXPECT_NE(css.find("&:hover"), std::string::npos);
}

}  // namespace
