// What the page gets on the app scheme is typed: its stylesheet applies (a stylesheet served
// without its type is dropped under nosniff) and a fetch sees the asset's content type.

#include "web_view_support.hpp"

namespace brimvale::desk::testing {
namespace {

class ServedTypesTest : public WebViewTest {};

TEST_F(ServedTypesTest, TheStylesheetAppliesAndFetchSeesEachAssetsType) {
  open("main", "/");
  EXPECT_EQ(page("main", "return Array.from(document.styleSheets, (s) => s.cssRules.length);"), "[1]");
  // The fixture's stylesheet takes the body's default margin away.
  EXPECT_EQ(page("main", "return getComputedStyle(document.body).marginTop;"), R"("0px")");
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case c : {Case{"/style.css", "text/css"}, Case{"/favicon.png", "image/png"}, Case{"/other.html", "text/html"}}) {
    EXPECT_EQ(page("main", std::string("return (await fetch('") + c.path + "')).headers.get('content-type');"),
              std::string("\"") + c.type + "\"")
        << c.path;
  }
}

}  // namespace
}  // namespace brimvale::desk::testing
