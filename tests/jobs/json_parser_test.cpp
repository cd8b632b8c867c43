/*
 * Checks how JSON text becomes an object: the event handler with its hooks, the parsers that keep
 * a whole document and may copy its id and name, and the creator that makes and frees handlers.
 * Most parser tests feed in a short text and look at the fields, the kept document or the error
 * message. Helper types with static members make an allocation fail on demand or count the parsers
 * alive. A test that turns such a switch on turns it off again before its first check, so a failed
 * check cannot spoil the tests after it.
 */
#include "job_test_support.h"

#include "job_def/job_json_parser.h"
#include "job_def/job_source_parser.h"
#include "json_parser/json_parser.h"
#include "zolm/object_creator_impl_t.h"

#include "json_spirit/json_spirit_reader.h"

#include "support/json_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

using job_test::Test_Source;
using json_spirit::Value;

namespace
{
  // A result type whose allocation can be made to fail.
  struct Scarce_Source : public Job_Source
  {
    static bool out_of_memory;

    // Declaring only the nothrow form hides the global operator new for this class, so a plain new
    // expression would not compile. When this returns null, the new expression gives null and runs
    // no constructor.
    static void *operator new(size_t size, const std::nothrow_t &) noexcept
    {
      return out_of_memory ? nullptr : ::operator new(size, std::nothrow);
    }
    static void operator delete(void *p) noexcept { ::operator delete(p); }
    // The counterpart of the nothrow new; the language calls it only when a constructor throws
    // after the memory was obtained.
    static void operator delete(void *p, const std::nothrow_t &) noexcept { ::operator delete(p); }

    json_spirit::Value &value() { return value_; }
    json_spirit::Value value_;
  };
  bool Scarce_Source::out_of_memory = false;

  // A parser whose own allocation can be made to fail.
  struct Scarce_Parser : public YAJL_Handler
  {
    static bool out_of_memory;

    static void *operator new(size_t size, const std::nothrow_t &) noexcept
    {
      return out_of_memory ? nullptr : ::operator new(size, std::nothrow);
    }
    static void operator delete(void *p) noexcept { ::operator delete(p); }
    static void operator delete(void *p, const std::nothrow_t &) noexcept { ::operator delete(p); }
  };
  bool Scarce_Parser::out_of_memory = false;

  struct Counted_Parser : public YAJL_Handler
  {
    static int alive;
    Counted_Parser() { ++alive; }
    // Overrides the base destructor, so the count also drops when the object is deleted through a
    // YAJL_Handler pointer.
    ~Counted_Parser() override { --alive; }
  };
  int Counted_Parser::alive = 0;
}

TEST(Job_Source_Parser, CopiesOnlyTheOutermostIdAndNameAndKeepsTheWholeDocument)
{
  Job_Source_Parser<Test_Source> parser;
  // The inner id and name come last in the text, so a parser that copied at any depth would end up
  // with c and d.
  std::string const text = R"({"id": "a", "name": "b", "entries": [{"id": "c", "name": "d"}]})";
  ASSERT_TRUE(parser.parse(text));
  Job_Source_Parser<Test_Source>::pointer source = parser.result();
  ASSERT_NE(nullptr, source.get());
  EXPECT_EQ("a", source->id());
  EXPECT_EQ("b", source->name());
  EXPECT_EQ(json(text), source->value());
}

TEST(Job_Source_Parser, NumberIdIsNotCopiedButStaysInTheDocument)
{
  Job_Source_Parser<Test_Source> parser;
  // The name follows the number, which also shows that an id of the wrong type does not end the
  // parse.
  ASSERT_TRUE(parser.parse(R"({"id": 42, "name": "n"})"));
  EXPECT_EQ("", parser.result()->id());
  EXPECT_EQ("n", parser.result()->name());
  EXPECT_EQ(json(R"({"id": 42, "name": "n"})"), parser.result()->value());
}

TEST(Job_Source_Parser, RepeatedNameLastOneWins)
{
  Job_Source_Parser<Test_Source> parser;
  ASSERT_TRUE(parser.parse(R"({"name": "first", "name": "second"})"));
  EXPECT_EQ("second", parser.result()->name());
}

TEST(Job_Source_Parser, StringsOfATopLevelArrayAreNotCopied)
{
  Job_Source_Parser<Test_Source> parser;
  // Here the two words are array elements and not keys, so neither may be taken for the start of a
  // member.
  ASSERT_TRUE(parser.parse(R"(["id", "name"])"));
  EXPECT_EQ("", parser.result()->id());
  EXPECT_EQ(json(R"(["id", "name"])"), parser.result()->value());
}

TEST(Job_JSON_Parser, ResultOutlivesTheParser)
{
  Job_JSON_Parser<Test_Source>::pointer kept;
  {
    // The parser is destroyed at the end of this block, so the checks after it look at an object
    // that only kept holds on to.
    auto parser = std::make_unique<Job_JSON_Parser<Test_Source>>();
    ASSERT_TRUE(parser->parse(R"({"id": "x", "deep": {"list": [1, 2.5, true, null, "s"]}})"));
    kept = parser->result();
  }
  ASSERT_NE(nullptr, kept.get());
  EXPECT_EQ(json(R"({"id": "x", "deep": {"list": [1, 2.5, true, null, "s"]}})"), kept->value());
  // The plain document parser copies no field.
  EXPECT_EQ("", kept->id());
}

TEST(Job_JSON_Parser, MalformedTextStopsTheParseAndLeavesTheDocumentEmpty)
{
  // In order: the text ends after a comma, a colon is missing, an array is not closed, there is no
  // text at all, and a literal is cut short. The first case has already delivered a complete id
  // when it fails, and the document must be null all the same.
  struct Case
  {
    const char *text;
  } const cases[] = {{R"({"id": "a",)"}, {R"({"id" "a"})"}, {"[1, 2"}, {""}, {"nul"}};
  for (const Case &c : cases)
  {
    Job_Source_Parser<Test_Source> parser;
    std::string error;
    EXPECT_FALSE(parser.parse(c.text, &error)) << c.text;
    EXPECT_FALSE(error.empty()) << c.text;
    EXPECT_TRUE(parser.result()->value().is_null()) << c.text;
  }
}

TEST(Job_JSON_Parser, TooDeepADocumentIsRefusedByTheDocumentParser)
{
  // 200 opening and 200 closing brackets are well-formed JSON, so the refusal is about depth and
  // not about syntax.
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "[";
  for (int i = 0; i < 200; ++i)
    text += "]";
  Job_JSON_Parser<Test_Source> parser;
  std::string error;
  EXPECT_FALSE(parser.parse(text, &error));
  // The test of a hook that returns false looks for the same word, so too much depth is reported
  // like a parse ended by a hook.
  EXPECT_NE(std::string::npos, error.find("stopped")) << error;
}

TEST(Job_JSON_Parser, NoMemoryForTheResultGivesAnEmptyResultWithEnomem)
{
  Scarce_Source::out_of_memory = true;
  errno = 0;
  Job_Source_Parser<Scarce_Source> parser;
  // Saved at once, because later library calls may change errno. The switch covers just the
  // constructor, which is where the parser asks for its result object.
  int const saved = errno;
  Scarce_Source::out_of_memory = false;
  EXPECT_EQ(ENOMEM, saved);
  EXPECT_EQ(nullptr, parser.result().get());
  // The events are still accepted; nothing is copied anywhere.
  EXPECT_TRUE(parser.parse(R"({"id": "a"})"));
  EXPECT_FALSE(parser.built_object());
}

TEST(YAJL_Parser, BuiltObjectSharesTheResult)
{
  // The pointer is declared outside the block and has the base type, so the test shows both that
  // the object survives its parser and that its concrete type can be recovered.
  std::shared_ptr<Job_Def_Object> built;
  {
    Job_Source_Parser<Test_Source> parser;
    ASSERT_TRUE(parser.parse(R"({"id": "a"})"));
    built = parser.built_object();
  }
  auto *source = dynamic_cast<Test_Source *>(built.get());
  ASSERT_NE(nullptr, source);
  EXPECT_EQ("a", source->id());
}

TEST(YAJL_Handler, NumbersReachTheIntegerAndDoubleHooksByDefault)
{
  struct Numbers : public YAJL_Handler
  {
    std::vector<long long> integers;
    std::vector<double> reals;
    bool handle_integer_i(long long value) override
    {
      integers.push_back(value);
      return true;
    }
    bool handle_double_i(double value) override
    {
      reals.push_back(value);
      return true;
    }
  } numbers;
  // 1 and -2 reach the integer hook, the other three the double hook: 3.5 has a fraction, 1e3 an
  // exponent, and 18446744073709551615 is above 9223372036854775807, the largest long long.
  ASSERT_TRUE(numbers.parse("[1, -2, 3.5, 1e3, 18446744073709551615]"));
  EXPECT_EQ((std::vector<long long>{1, -2}), numbers.integers);
  ASSERT_EQ(3u, numbers.reals.size());
  EXPECT_DOUBLE_EQ(3.5, numbers.reals[0]);
  EXPECT_DOUBLE_EQ(1000.0, numbers.reals[1]);
}

TEST(YAJL_Handler, AHookReturningFalseStopsTheParse)
{
  struct Stopper : public YAJL_Handler
  {
    int strings = 0;
    bool handle_string_i(const char *, size_t) override
    {
      ++strings;
      return false;
    }
  } stopper;
  std::string error;
  EXPECT_FALSE(stopper.parse(R"(["a", "b", "c"])", &error));
  // Two more strings follow in the text, so a count of 1 means that no event came after the
  // refusal.
  EXPECT_EQ(1, stopper.strings);
  EXPECT_NE(std::string::npos, error.find("stopped")) << error;
}

TEST(YAJL_Handler, ErrorsNeverQuoteTheText)
{
  YAJL_Handler handler;
  std::string error;
  // The stray word right behind the value forces a syntax error at a place where a message with an
  // excerpt of the text would show the password.
  EXPECT_FALSE(handler.parse(R"({"password": "s3cret" oops})", &error));
  EXPECT_EQ(std::string::npos, error.find("s3cret")) << error;
}

TEST(Object_Creator_Impl_T, CreateMakesIndependentParsersAndDestroyFreesThem)
{
  typedef Object_Creator_Impl_T<Object_Creator_T<YAJL_Handler>, Counted_Parser> Creator;
  Creator creator;
  char arg0[] = "creator";
  // Ends with a null pointer, as the argument vector of main does, while the count passed to init
  // leaves it out.
  char *argv[] = {arg0, nullptr};
  EXPECT_EQ(0, creator.init(1, argv));
  YAJL_Handler *a = creator.create();
  YAJL_Handler *b = creator.create();
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(2, Counted_Parser::alive);
  creator.destroy(a);
  creator.destroy(b);
  EXPECT_EQ(0, Counted_Parser::alive);
  // Null is accepted here as it is by delete, so a caller may hand back the result of a failed
  // create().
  creator.destroy(nullptr);
  EXPECT_EQ(0, creator.fini());
}

TEST(Object_Creator_Impl_T, CreateWithoutMemoryGivesNullAndEnomem)
{
  typedef Object_Creator_Impl_T<Object_Creator_T<YAJL_Handler>, Scarce_Parser> Creator;
  Creator creator;
  // The creator already exists at this point, so only the allocation of the parser itself can
  // fail.
  Scarce_Parser::out_of_memory = true;
  errno = 0;
  YAJL_Handler *parser = creator.create();
  int const saved = errno;
  Scarce_Parser::out_of_memory = false;
  EXPECT_EQ(nullptr, parser);
  EXPECT_EQ(ENOMEM, saved);
}
