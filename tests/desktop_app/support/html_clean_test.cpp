// Qt rich-text HTML to the site's semantic HTML: one table of inputs and expected outputs, plus
// the HTML of a real, empty Qt editor.
#include "desktop_app/utils/html_clean.h"

#include <QTextEdit>

#include <gtest/gtest.h>

namespace ldv::utils {
namespace {

// What QTextDocument::toHtml writes around the body.
std::string qt_document(const std::string& body) {
  return "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" \"http://www.w3.org/TR/REC-html40/strict.dtd\">\n"
         "<html><head><meta name=\"qrichtext\" content=\"1\" /><meta charset=\"utf-8\" />"
         "<style type=\"text/css\">\np, li { white-space: pre-wrap; }\nhr { height: 1px; border-width: 0; }\n"
         "li.unchecked::marker { content: \"\\2610\"; }\n</style></head>"
         "<body style=\" font-family:'Sans Serif'; font-size:9pt; font-weight:400; font-style:normal;\">\n" +
         body + "</body></html>";
}

TEST(QtHtmlToCkTest, Table) {
  const std::string P = "<p style=\" margin-top:0px; margin-bottom:0px; -qt-block-indent:0; text-indent:0px;\">";
  struct Case {
    const char* what;
    std::string input;
    std::string expected;
  } cases[] = {
      {"heading with a bold span",
       qt_document("<h1 style=\" margin-top:18px;\"><span style=\" font-size:22pt; font-weight:700;\">Title</span></h1>"),
       "<h1><strong>Title</strong></h1>"},
      {"style, head and image dropped",
       qt_document(P + "before<img src=\"file:///etc/passwd\" />after</p>"), "<p>beforeafter</p>"},
      {"an img without a slash does not unbalance the rest",
       qt_document(P + "a<img src=\"x.png\">b</p><p>c</p>"), "<p>ab</p><p>c</p>"},
      {"text with < and & arrives escaped, references decoded first",
       qt_document(P + "1 &lt; 2 &amp;&amp; &quot;x&quot; &#39;y&#x27; &#8364;</p>"),
       "<p>1 &lt; 2 &amp;&amp; &quot;x&quot; &#x27;y&#x27; \u20ac</p>"},
      {"empty paragraphs removed, newlines squeezed",
       qt_document(P + "<br /></p>\n" + P + "w</p>\n\n\n\n" + P + "</p>\n" + P + "x</p>"), "<p>w</p>\n\n<p>x</p>"},
      {"a line break inside text stays", qt_document(P + "a<br />b</p>"), "<p>a<br>b</p>"},
      {"nested spans close in reverse order",
       qt_document(P + "<span style=\" font-weight:600;\">b<span style=\" font-style:italic; "
                       "text-decoration: underline;\">bi</span></span><span style=\" text-decoration: "
                       "line-through;\">s</span><span style=\" font-weight:400;\">n</span></p>"),
       "<p><strong>b<em><u>bi</u></em></strong><s>s</s>n</p>"},
      {"weights below 600 and unknown styles are plain",
       qt_document(P + "<span style=\" font-weight:500; color:#ff0000;\">x</span></p>"), "<p>x</p>"},
      {"lists and line breaks",
       qt_document("<ul style=\"margin-top: 0px;\"><li style=\"\">one</li>\n<li>two<br />three</li></ul>"),
       "<ul><li>one</li>\n<li>two<br>three</li></ul>"},
      {"links keep only the href",
       qt_document(P + "<a href=\"https://example.org/a?b=1&amp;c=&quot;2&quot;\" style=\"color:#0000ff\">"
                       "<span style=\" text-decoration: underline;\">site</span></a></p>"),
       "<p><a href=\"https://example.org/a?b=1&amp;c=&quot;2&quot;\"><u>site</u></a></p>"},
      {"mailto links stay",
       qt_document(P + "<a href=\"mailto:me@example.org\">mail</a></p>"),
       "<p><a href=\"mailto:me@example.org\">mail</a></p>"},
      {"javascript: links become bare text",
       qt_document(P + "<a href=\" JavaScript:alert(1)\">click</a> <a href=\"java&#x09;script:x\">two</a>"
                       "<a name=\"anchor\">three</a></p>"),
       "<p>click twothree</p>"},
      {"script content never arrives", qt_document(P + "a<script>alert('<p>x</p>')</script>b</p>"), "<p>ab</p>"},
      {"unknown elements disappear, their text stays",
       qt_document("<table><tr><td>" + P + "cell</p></td></tr></table>"), "<p>cell</p>"},
      {"text outside the body is dropped", "<html>stray<body>in</body>after</html>", "in"},
      {"not HTML at all", "plain < text", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qt_html_to_ck(c.input), c.expected) << c.what;
  }
}

TEST(QtHtmlToCkTest, AnEmptyQtEditorGivesAnEmptyString) {
  QTextEdit editor;
  EXPECT_EQ(qt_html_to_ck(editor.toHtml().toStdString()), "") << editor.toHtml().toStdString();
  editor.setHtml("<p>x</p>");
  editor.clear();
  EXPECT_EQ(qt_html_to_ck(editor.toHtml().toStdString()), "");
}

}  // namespace
}  // namespace ldv::utils
