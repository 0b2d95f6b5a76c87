// What the sign-in page and the local backend's pages set into HTML: the five
// characters that could close an element's text or a quoted attribute become
// entities; everything else, UTF-8 included, passes as it is.
#include <gtest/gtest.h>

#include <string>

#include "platform/html_escape.h"

TEST(HtmlEscape, TurnsTheFiveMarkupCharactersIntoEntities) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"a&b", "a&amp;b"},
        {"<script>", "&lt;script&gt;"},
        {R"(" onclick="x)", "&quot; onclick=&quot;x"},
        {"it's", "it&#39;s"},
        {"&amp;", "&amp;amp;"},  // escaped again, never taken for an entity
        {"Zoë — 会议 <1>", "Zoë — 会议 &lt;1&gt;"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(pm::html::escape(c.in), c.out) << c.in;
}
