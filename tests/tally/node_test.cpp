/*
 * Feeds XML text to tally::Parse and checks both what it refuses and the Node tree it builds. The
 * parser tolerates habits that strict XML forbids, such as unknown references, unquoted attribute
 * values and elements left open inside a closed parent, but reports broken markup with a line
 * number. The tree is then read through lookups that ignore case and answer with an absent Node
 * when nothing matches, so calls can be chained without checks. ExtractError collects the error
 * texts found below a node.
 */
#include "tally/node.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using tally::Node;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// EXPECT is used because an ASSERT macro returns without a value and would not compile in a
// function that returns a Node. After a failed parse the caller gets an absent Node and its own
// checks go on.
Node mustParse(std::string_view text) {
  auto got = tally::Parse(text);
  EXPECT_TRUE(got.has_value()) << text << ": " << got.error().Message();
  return got.value_or(Node());
}

std::vector<std::string> names(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.Name());
  return out;
}

std::vector<std::string> texts(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.Text());
  return out;
}

TEST(Parse, TextWithoutElementsIsErrEmpty) {
  // Text, comments and a prolog without any element count as an empty response, not as a syntax
  // error, so a caller can tell the two apart through ErrEmpty.
  for (const char* text :
       {"", "   \n", "<!-- only a comment -->", "just words", "<?xml version=\"1.0\"?>\n<!DOCTYPE x>"}) {
    auto got = tally::Parse(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(base::Is(got.error(), tally::ErrEmpty())) << text;
    EXPECT_EQ(got.error().Message(), "tally returned an empty response");
  }
}

TEST(Parse, RejectsWhatIsNotXMLEvenLeniently) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"<ENVELOPE><BODY>x</BODY>", "on line 1: unexpected end of input: element <ENVELOPE> is not closed"},
      {"<A>\n\n</B>", "XML syntax error on line 3: unexpected end element </B>"},
      {"<A></a>", "unexpected end element </a>"},  // end tags compare exactly
      {"</A>", "unexpected end element </A>"},
      {"<A><!-- open", "unexpected end of input in a comment"},
      {"<A><![CDATA[ open", "unexpected end of input in a CDATA section"},
      {"<A x=\"open", "unexpected end of input in an attribute value"},
      {"<A x", "unexpected end of input in a tag"},
      {"<A><?pi", "unexpected end of input in a processing instruction"},
      {"<A><!DOCTYPE x [", "unexpected end of input in a declaration"},
      {"<", "unexpected end of input in a tag"},
      {"<A>a < b</A>", "expected element name after <"},
      {"<A></ A>", "expected element name after </"},
      {"<A></A x>", "invalid characters between </A and >"},
      {"<A x=\"<\"/>", "unescaped < inside quoted attribute value"},
      {"<A =\"1\"/>", "expected attribute name in element <A>"},
      {"<A/ >", "expected /> in element <A>"},
      {"<A>\x01</A>", "illegal character code U+0001"},
      {"<A>&#0;</A>", "illegal character code U+0000"},
      {"<A>\xEF\xBF\xBE</A>", "illegal character code U+FFFE"},
      {"<A>\xFF</A>", "invalid UTF-8"},
      {"<A>]]></A>", "unescaped ]]> not in CDATA section"},
      {"<A x=\"a]]>b\"/>", "unescaped ]]> not in CDATA section"},
      // Names that are no XML names: a digit, "-", "." or U+00B7 first.
      {"<A><1>x</1></A>", "invalid XML name: 1"},
      {"<A><-b/></A>", "invalid XML name: -b"},
      {"<A><.b/></A>", "invalid XML name: .b"},
      {"<A><\u00B7b/></A>", "invalid XML name: \u00B7b"},
      {"<A>\n</9>", "XML syntax error on line 2: invalid XML name: 9"},
      {"<A 1x=\"y\"/>", "invalid XML name: 1x"},
      {"<A b\xE2\x80\xA6=\"y\"/>", "invalid XML name: b\xE2\x80\xA6"},  // U+2026 is no name character
      // A company Tally wrote under a broken element is not swallowed by it.
      {"<L><COMPANY>A</COMPANY><2><COMPANY>B</COMPANY></L>", "invalid XML name: 2"},
      // "<!" opens a comment, a CDATA section or a declaration, and nothing else.
      {"<A><![CDAT[ lost ]]></A>", "expected a comment, a CDATA section or a declaration after <!"},
      {"<A><![cdata[ lost ]]></A>", "expected a comment, a CDATA section or a declaration after <!"},
      {"<A><!-x--></A>", "expected a comment, a CDATA section or a declaration after <!"},
      {"<!doctype A><A/>", "expected a comment, a CDATA section or a declaration after <!"},
      {"<A><!DOCTYPEX></A>", "expected a comment, a CDATA section or a declaration after <!"},
      {"<A><!></A>", "expected a comment, a CDATA section or a declaration after <!"},
      // A processing instruction names its target.
      {"<A><?\?></A>", "expected target name after <?"},
      {"<? xml version=\"1.0\"?><A/>", "expected target name after <?"},
      {"<?1pi?><A/>", "invalid XML name: 1pi"},
  };
  for (const Case& c : cases) {
    auto got = tally::Parse(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    // A row gives only the part of the message it cares about and may leave out the line number;
    // the next check demands the common prefix for every row.
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want)) << c.text;
    EXPECT_THAT(got.error().Message(), HasSubstr("XML syntax error on line ")) << c.text;
  }
}

TEST(Parse, BuildsNamesTextAndChildren) {
  // The first element becomes the root. The text before it, and the text and second element after
  // it, are dropped without an error. The quoted > and the comment inside the DOCTYPE must not end
  // the declaration early.
  Node root = mustParse(
      "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n"
      "<!DOCTYPE ENVELOPE [<!ENTITY e \"x>\"> <!-- > -->]>\n"
      "lost<ENVELOPE>\n"
      "  <A> a <B>in</B>\n b <!-- cut --> c </A>\n"
      "  <EMPTY>  \n\t </EMPTY>\n"
      "  <REFS>&amp;&lt;&gt;&quot;&apos;&#65;&#x42;&#x1F600; &nbsp; &bogus; &amp &#12 &#xZ; &</REFS>\n"
      "  <CD>x<![CDATA[ <b>&amp; ]]>y</CD>\n"
      "  <LINES>a\r\nb\rc</LINES>\n"
      "  <UDF:FOO.LIST xmlns:UDF=\"TallyUDF\"><x:y:z/><:c/></UDF:FOO.LIST>\n"
      "</ENVELOPE>lost<SECOND><X/></SECOND>");
  EXPECT_EQ(root.Name(), "ENVELOPE");
  EXPECT_EQ(root.Text(), "");
  EXPECT_THAT(names(root.Children()), ElementsAre("A", "EMPTY", "REFS", "CD", "LINES", "FOO.LIST"));
  // The direct text of A arrives as " a ", "\n b " and " c ", split by the child and by the
  // comment. Each piece is trimmed and the pieces are joined with one space.
  EXPECT_EQ(root.Str("A"), "a b c");
  EXPECT_EQ(root.Str("A", "B"), "in");
  EXPECT_EQ(root.Str("EMPTY"), "");
  // The five predefined references and valid numeric ones are decoded, so &#65; gives A and &#x42;
  // gives B. Unknown names, malformed numbers and references without a semicolon stay exactly as
  // written.
  EXPECT_EQ(root.Str("REFS"), "&<>\"'AB\xF0\x9F\x98\x80 &nbsp; &bogus; &amp &#12 &#xZ; &");
  EXPECT_EQ(root.Str("CD"), "x <b>&amp; y");
  // Both \r\n and a lone \r become \n, and line feeds inside one piece of text are kept.
  EXPECT_EQ(root.Str("LINES"), "a\nb\nc");
  Node udf = root.Find("foo.list");
  // One prefix is removed from element and attribute names, so xmlns:UDF is found as "udf". A name
  // with two colons or with nothing before the colon keeps its full form.
  EXPECT_EQ(udf.Attr("udf"), "TallyUDF");
  EXPECT_THAT(names(udf.Children()), ElementsAre("x:y:z", ":c"));
}

TEST(Parse, ClosesElementsTallyLeftOpen) {
  // The end tag matches the root, so C and B are closed on the way to it: y stays with C and x
  // with B.
  Node root = mustParse("<A><B>x<C>y</A>");
  EXPECT_EQ(root.Str("B"), "x");
  EXPECT_EQ(root.Str("B", "C"), "y");
  // The innermost element of the same exact name is the one closed.
  root = mustParse("<A><A><b>t</A>u</A>");
  // The first </A> closes b and the inner A, which leaves u to the outer one.
  EXPECT_EQ(root.Str("A"), "");
  EXPECT_EQ(root.Str("A", "b"), "t");
  EXPECT_EQ(root.Text(), "u");
}

TEST(Parse, KeepsTheTolerancesAndTheXMLItself) {
  // Any declared encoding, declarations of every kind, names with
  // prefixes, digits, dots, hyphens and letters beyond ASCII.
  Node root = mustParse(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?><?tally-app x?>\n"
      "<!DOCTYPE A [<!ELEMENT A ANY><!ATTLIST A b CDATA #IMPLIED><!ENTITY e \"v\"><!NOTATION n SYSTEM \"x\">]>\n"
      "<A><_x/><\xC3\xA9t\xC3\xA9 v=\"]]\" w=\"]>\"/><x-1.y\xC2\xB7z/><UDF:V.2/><!--c--><![CDATA[t]]></A>");
  // U+00B7 is accepted inside a name, although a name that begins with it is refused. The declared
  // UTF-16 does not matter either: the text is still read as UTF-8.
  EXPECT_THAT(names(root.Children()), ElementsAre("_x", "\xC3\xA9t\xC3\xA9", "x-1.y\xC2\xB7z", "V.2"));
  // Only the full sequence "]]>" is refused in an attribute value; "]]" and "]>" pass.
  EXPECT_EQ(root.Find("\xC3\xA9t\xC3\xA9").Attr("v"), "]]");
  EXPECT_EQ(root.Text(), "t");
}

TEST(Parse, ReadsAttributesLeniently) {
  // Attribute names lose their prefix, are upper-cased and come back sorted. Name and NAME
  // therefore share one key and the later value wins. An attribute without = takes its own name as
  // written for a value, and f= followed by a space gives an empty one.
  Node a = mustParse("<A Name=\"first\" b=unquoted_1:2-3 checked c='q&amp;&nbsp;&#x41;' NAME='later' ns:E=\"p\" f= />");
  EXPECT_THAT(a.Attrs(), ElementsAre(std::pair("B"s, "unquoted_1:2-3"s), std::pair("C"s, "q&&nbsp;A"s),
                                     std::pair("CHECKED"s, "checked"s), std::pair("E"s, "p"s), std::pair("F"s, ""s),
                                     std::pair("NAME"s, "later"s)));
  EXPECT_EQ(a.Attr("name"), "later");
  EXPECT_EQ(a.Attr("Checked"), "checked");
  EXPECT_EQ(a.Attr("missing"), "");
  EXPECT_TRUE(mustParse("<A/>").Attrs().empty());
}

TEST(Parse, DeepNestingCostsNoStack) {
  // Deep enough that one stack frame per level could exhaust a thread's stack. This holds for
  // parsing, searching and also for destroying the tree, so none of them may recurse by level.
  constexpr int kDepth = 200000;
  std::string deep = "<ROOT>";
  for (int i = 0; i < kDepth; ++i) deep += "<a>";
  deep += "<LINEERROR>deep</LINEERROR>";
  // LINEERROR is closed but nothing else is, so the message names the innermost open element, an
  // <a>, and not ROOT.
  auto unclosed = tally::Parse(deep);
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_THAT(unclosed.error().Message(), HasSubstr("element <a> is not closed"));
  deep += "</ROOT>";  // closes every <a> inside
  Node root = mustParse(deep);
  EXPECT_EQ(tally::ExtractError(root), "deep");
  EXPECT_EQ(root.Descend("LINEERROR").Text(), "deep");
  // The outermost <a> matches and the search does not look inside a match, so the result is 1 and
  // not 200000.
  EXPECT_EQ(root.DescendAll("a").size(), 1u);
}

TEST(Node, NavigatesIgnoringCase) {
  Node root =
      mustParse("<ENVELOPE><BODY><DATA><X>1</X><Y>2</Y><x>3</x><\xC3\x89TAT>fr</\xC3\x89TAT></DATA></BODY></ENVELOPE>");
  Node data = root.Get("body", "Data");
  EXPECT_EQ(data.Name(), "DATA");
  EXPECT_FALSE(root.Get("ENVELOPE", "BODY"));  // the path starts below the node
  EXPECT_EQ(root.Get().Name(), "ENVELOPE");
  // X and x are the same name here, and Find returns the first in document order.
  EXPECT_EQ(data.Find("x").Text(), "1");
  EXPECT_THAT(texts(data.FindAll("X")), ElementsAre("1", "3"));
  EXPECT_TRUE(data.FindAll("none").empty());
  EXPECT_EQ(data.FindAny({"none", "y", "x"}).Text(), "2");  // the names' order decides
  EXPECT_FALSE(data.FindAny({"none"}));
  EXPECT_EQ(data.Str("\xC3\xA9tat"), "fr");  // Unicode case folding
  // Unlike Get, Unwrap accepts the node's own name at the front of the list. When nothing matches
  // it returns the node it was called on, not an absent one.
  EXPECT_EQ(root.Unwrap({"ENVELOPE", "BODY", "DATA"}).Name(), "DATA");
  EXPECT_EQ(root.Unwrap({"COLLECTION"}).Name(), "ENVELOPE");
}

TEST(Node, DescendsBreadthFirstAndDescendAllStopsAtMatches) {
  Node root = mustParse("<R><A><T>deep</T></A><T>shallow<T>nested</T></T><B><T>second</T></B><T>third</T></R>");
  // All children of R are visited before any grandchild, so "shallow" wins although "deep" stands
  // earlier in the text.
  EXPECT_EQ(root.Descend("t").Text(), "shallow");
  EXPECT_EQ(root.Find("A").Descend("T").Text(), "deep");
  EXPECT_FALSE(root.Descend("R"));  // the node itself is not a candidate
  // DescendAll answers in document order instead, and "nested" is missing because it lies inside a
  // match.
  EXPECT_THAT(texts(root.DescendAll("T")), ElementsAre("deep", "shallow", "second", "third"));
  EXPECT_TRUE(root.DescendAll("R").empty());
}

TEST(Node, AbsentNodeAnswersEmpty) {
  // A default-constructed Node is what a failed lookup returns. It must answer every call with
  // something empty, or chains like the one at the end of this test would need a check at each
  // step.
  Node none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Name(), "");
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(none.Value(), "");
  EXPECT_TRUE(none.Attrs().empty());
  EXPECT_TRUE(none.Children().empty());
  EXPECT_FALSE(none.Find("A"));
  EXPECT_TRUE(none.FindAll("A").empty());
  EXPECT_FALSE(none.FindAny({"A"}));
  EXPECT_FALSE(none.Get());
  EXPECT_FALSE(none.Get("A", "B"));
  EXPECT_EQ(none.Str("A"), "");
  EXPECT_EQ(none.Attr("A"), "");
  EXPECT_FALSE(none.Descend("A"));
  EXPECT_TRUE(none.DescendAll("A").empty());
  EXPECT_FALSE(none.Unwrap({"A"}));
  EXPECT_EQ(tally::ExtractError(none), "");
  EXPECT_EQ(mustParse("<A/>").Find("B").Find("C").Str("D"), "");
}

TEST(Node, HandlesKeepTheTreeAliveAcrossThreads) {
  Node company;
  {
    Node root = mustParse("<ENVELOPE><COMPANY><NAME>Acme &amp; Co</NAME></COMPANY></ENVELOPE>");
    // The handle named root is gone after this block, so company alone has to keep the nodes below
    // it alive.
    company = root.Find("COMPANY");
  }
  std::vector<std::thread> readers;
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed.
  std::vector<std::string> seen(4);
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while the threads are running.
    readers.emplace_back([&, i] {
      // Each thread reads through its own copy of the shared node.
      Node copy = company;  // NOLINT(performance-unnecessary-copy-initialization)
      for (int j = 0; j < 100; ++j) seen[i] = copy.Descend("name").Text();
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_THAT(seen, ElementsAre("Acme & Co", "Acme & Co", "Acme & Co", "Acme & Co"));
}

TEST(ExtractError, JoinsLineErrorsThenExceptions) {
  struct Case {
    std::string xml, want;
  };
  // In the second row EXCEPTION comes first in the text but last in the result. The two "Ledger
  // not found" texts are equal once trimmed and are reported once, and the blank one is dropped.
  // An error nested in another is not reported separately, and the node passed in is not itself
  // searched.
  const Case cases[] = {
      {"<ENVELOPE><BODY><DATA/></BODY></ENVELOPE>", ""},
      {"<ENVELOPE><EXCEPTION>Bad date</EXCEPTION><LINEERROR> Ledger not found </LINEERROR>"
       "<X><LINEERROR>Ledger not found</LINEERROR></X><LINEERROR>  </LINEERROR></ENVELOPE>",
       "Ledger not found; Bad date"},
      {"<R><lineerror>outer<LINEERROR>inner</LINEERROR></lineerror></R>", "outer"},
      {"<R><EXCEPTION>same</EXCEPTION><LINEERROR>same</LINEERROR></R>", "same"},
      {"<LINEERROR>root itself</LINEERROR>", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tally::ExtractError(mustParse(c.xml)), c.want) << c.xml;
}

}  // namespace
