/*
 * Checks how job definitions are loaded from JSON, by file and by text, and how bad ones are
 * refused. A refused definition comes back as null with one expected error line of the form
 * "Failed to load job definition", the label or path, then the reason. Source and options objects
 * go through creators set on the loader; the tests compare a loader that has them with a plain
 * one, and also plug in creators that refuse or build the wrong thing. Several tests load a good
 * definition after a bad one on the same loader, to show that a failure leaves nothing behind.
 */
#include "job_test_support.h"

#include "job/execute_script.h"
#include "job_def/job_definition_loader.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using job_test::Test_Options;
using job_test::Test_Source;

TEST(Job_Definition_Loader, ReadsEveryFieldOfAGoodDefinition)
{
  job_test::Temp_Dir dir;
  std::string const path = dir.file("def.json");
  {
    // The inner block closes the stream, which flushes the text to disk before load_file opens the
    // path.
    std::ofstream out(path);
    out << R"({
      "uid": "0f8e2d4c-1b2a-4c3d-8e9f-0a1b2c3d4e5f", "type": 2, "subtype": 27, "name": "rollback vm",
      "retry_count": 3, "retry_interval": 60, "max_retry_seconds": 600, "rate_limit": 1048576,
      "precondition": "/bin/true", "pre_action": ["/usr/bin/printf", "a b; c"],
      "post_action": "", "ignore_pre_action_failure": true, "run_post_action_always": true,
      "ignore_post_action_failure": false, "backup_protection_password": "pw",
      "schedules": [{"type": 7}, {"type": 3}],
      "target": {"uuid": "t-1", "name": "pool", "extra": 1},
      "source": {"id": "res-1", "name": "vm-a", "entries": [{"id": "inner"}]},
      "options": {"channels": 2}
    })";
  }
  Job_Definition_var def = job_test::loader().load_file(path);
  ASSERT_NE(nullptr, def.get());
  EXPECT_EQ("0f8e2d4c-1b2a-4c3d-8e9f-0a1b2c3d4e5f", def->uid);
  // The numbers in the text map to enumerators: type 2 is a restore and subtype 27 a VM rollback.
  EXPECT_EQ(JOB_DEFINITION_TYPE_RESTORE, def->type);
  EXPECT_EQ(JOB_DEFINITION_SUBTYPE_VM_ROLLBACK, def->subtype);
  EXPECT_EQ("rollback vm", def->name);
  EXPECT_EQ(3u, def->retry_count);
  EXPECT_EQ(60u, def->retry_interval);
  EXPECT_EQ(600u, def->max_retry_seconds);
  EXPECT_EQ(1048576u, def->rate_limit);
  EXPECT_EQ("/bin/true", def->precondition);
  std::vector<std::string> args;
  // The stored pre_action must split back into the two arguments of the JSON array. The second, "a
  // b; c", has spaces and a semicolon and must stay one argument.
  ASSERT_TRUE(split_script_arguments(def->pre_action, args));
  EXPECT_EQ((std::vector<std::string>{"/usr/bin/printf", "a b; c"}), args);
  EXPECT_TRUE(def->ignore_pre_action_failure);
  EXPECT_TRUE(def->run_post_action_always);
  EXPECT_FALSE(def->ignore_post_action_failure);
  EXPECT_EQ("pw", def->backup_protection_password);
  ASSERT_EQ(2u, def->schedules.size());
  // The list order is kept: the entry with type 7 was written first, so it is at index 0 and reads
  // as on-demand.
  EXPECT_EQ(Job_Schedule::TYPE_ONDEMAND, def->schedules[0]->type);
  EXPECT_EQ("t-1", def->target.uuid);
  EXPECT_EQ("pool", def->target.name);

  // The cast succeeds only if the shared loader's source creator built the object; a plain source
  // would give null here.
  auto *source = dynamic_cast<Test_Source *>(def->source.get());
  ASSERT_NE(nullptr, source);
  // The entry nested in the source has an id of its own, "inner", which must not replace the outer
  // "res-1".
  EXPECT_EQ("res-1", source->id());
  EXPECT_EQ("vm-a", source->name());
  EXPECT_EQ(1u, source->value().get_obj().at("entries").get_array().size());
  auto *options = dynamic_cast<Test_Options *>(def->options.get());
  ASSERT_NE(nullptr, options);
  EXPECT_EQ(2, options->value().get_obj().at("channels").get_int());
}

TEST(Job_Definition_Loader, WithoutCreatorsKeepsPlainSourceAndOptions)
{
  // No creator is set, so the loader falls back to its basic source, which still carries id and
  // name, and to a non-null options object.
  Job_Definition_Loader plain;
  Job_Definition_var def = plain.load_text(
      job_test::definition_text({{"source", json_spirit::Object{{"id", "r"}, {"name", "n"}}},
                                 {"options", json_spirit::Object{{"x", 1}}}}),
      "plain");
  ASSERT_NE(nullptr, def.get());
  ASSERT_TRUE(def->source);
  EXPECT_EQ("r", def->source->id());
  EXPECT_EQ("n", def->source->name());
  EXPECT_TRUE(def->options);
}

TEST(Job_Definition_Loader, RefusesBadDefinitionsWithAClearLineAndLoadsTheNextOne)
{
  struct Case
  {
    // Serves as the label given to load_text, so it also appears in the expected log line.
    const char *name;
    std::string text;
    // The reason expected right after the label. For the case "no uid" the whole line reads:
    // Failed to load job definition no uid: missing "uid". In "script not a list" the single quote
    // is never closed, so the string cannot be split into arguments.
    const char *why;
  } const cases[] = {
    {"not JSON", R"({"uid": "0f8e2d4c-1b2a-4c3d-8e9f-0a1b2c3d4e5f", "type": 1,)", "Invalid JSON text"},
    {"not an object", "[1, 2]", "not a JSON object"},
    {"no uid", R"({"type": 1})", "missing \"uid\""},
    {"no type", R"({"uid": "0f8e2d4c-1b2a-4c3d-8e9f-0a1b2c3d4e5f"})", "missing \"type\""},
    {"uid not a uuid", R"({"uid": "../../etc/passwd", "type": 1})", "\"uid\" is not a uuid"},
    {"type as text", R"({"uid": "0f8e2d4c-1b2a-4c3d-8e9f-0a1b2c3d4e5f", "type": "1"})", "\"type\" is not an integer"},
    {"negative retry", R"({"uid": "0f8e2d4c-1b2a-4c3d-8e9f-0a1b2c3d4e5f", "type": 1, "retry_count": -1})",
     "\"retry_count\" is negative"},
    {"script not a list",
     R"({"uid": "0f8e2d4c-1b2a-4c3d-8e9f-0a1b2c3d4e5f", "type": 1, "pre_action": "echo 'open"})",
     "\"pre_action\" is not an argument list"},
    {"script array of numbers",
     R"({"uid": "0f8e2d4c-1b2a-4c3d-8e9f-0a1b2c3d4e5f", "type": 1, "post_action": [1]})",
     "\"post_action\" holds an argument that is not a string"},
    {"source not an object", R"({"uid": "0f8e2d4c-1b2a-4c3d-8e9f-0a1b2c3d4e5f", "type": 1, "source": []})",
     "\"source\" is not an object"},
    {"schedule without type",
     R"({"uid": "0f8e2d4c-1b2a-4c3d-8e9f-0a1b2c3d4e5f", "type": 1, "schedules": [{}]})", "missing \"type\""},
  };
  for (const Case &c : cases)
  {
    // A new capture for each case keeps an earlier case's error line from satisfying this check.
    Log_Capture log;
    Job_Definition_var def = job_test::loader().load_text(c.text, c.name);
    EXPECT_EQ(nullptr, def.get()) << c.name;
    EXPECT_TRUE(log.contains(LM_ERROR, std::string("Failed to load job definition ") + c.name + ": " + c.why))
        << c.name << "\n" << log.dump();

    // A good definition right after still loads.
    EXPECT_NE(nullptr, job_test::load({}).get()) << c.name;
  }

  // And its job runs as any other.
  job_test::probe().reset();
  std::string uid;
  // definition_text hands the uid back through the pointer; it is needed at the end to count the
  // closing events of this job alone.
  Job_Definition_var good = job_test::loader().load_text(
      job_test::definition_text({{"source", json_spirit::Object{{"id", "r"}}}}, &uid), "good");
  ASSERT_NE(nullptr, good.get());
  auto job = job_test::make_job<job_test::Test_Job>(good);
  ASSERT_EQ(0, job->start());
  // The job runs asynchronously after start, so the probe and the events are read only once one
  // run is done.
  job->wait_for_runs(1);
  EXPECT_TRUE(job_test::probe().last_execute_result.load());
  EXPECT_EQ(1, job_test::closing_events(uid));
}

TEST(Job_Definition_Loader, MissingFileIsRefused)
{
  Log_Capture log;
  // The path takes the place of the label in the error line when loading from a file.
  EXPECT_EQ(nullptr, job_test::loader().load_file("/nonexistent/def.json").get());
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load job definition /nonexistent/def.json: cannot open the file"));
}

TEST(Job_Definition_Loader, SourceThatItsParserRefusesFailsTheDefinition)
{
  // A parser that refuses any source holding a key "bad".
  struct Refusing_Parser : public Job_Source_Parser<Test_Source>
  {
    // Returning false stops the parse, which the loader reports as a refusal by the parser. Other
    // keys go on to the base class, so a source without "bad" is still built as usual.
    bool handle_map_key_i(const char *text, size_t length) override
    {
      // The key comes as a pointer and a length, so the string is made from both and does not
      // count on a terminating zero.
      if (std::string(text, length) == "bad")
        return false;
      return Job_Source_Parser<Test_Source>::handle_map_key_i(text, length);
    }
  };
  Object_Creator_Impl_T<Object_Creator_T<YAJL_Handler>, Refusing_Parser> creator;
  Job_Definition_Loader loader;
  // The creator is passed by address. It is declared before the loader and so destroyed after it.
  loader.source_creator(&creator);
  Log_Capture log;
  EXPECT_EQ(nullptr,
            loader.load_text(job_test::definition_text({{"source", json_spirit::Object{{"bad", 1}}}}), "refused")
                .get());
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load job definition refused: \"source\" was refused by its parser"))
      << log.dump();
  // The same loader and creator accept a different key, so the refusal depends on the key and does
  // not stick.
  EXPECT_NE(nullptr,
            loader.load_text(job_test::definition_text({{"source", json_spirit::Object{{"good", 1}}}}), "accepted")
                .get());
}

TEST(Job_Definition_Loader, OptionsParserThatBuildsNoOptionsFailsTheDefinition)
{
  // A source parser put where the options parser belongs.
  job_test::Test_Source_Creator wrong;
  Job_Definition_Loader loader;
  // Both kinds of creator share one interface, so this mix-up compiles and can only be caught at
  // run time. The options {"a": 1} parse without error, but the result is not a job options
  // object, hence a message other than the one for a refusal.
  loader.options_creator(&wrong);
  Log_Capture log;
  EXPECT_EQ(nullptr,
            loader.load_text(job_test::definition_text({{"options", json_spirit::Object{{"a", 1}}}}), "swapped").get());
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load job definition swapped: the parser of \"options\" built no job options"))
      << log.dump();
}

TEST(Job_Definition_Loader, SourceIdAndNameAreTextsForEveryParser)
{
  struct Case
  {
    // The source as raw JSON. A null id is taken, while numbers, booleans, arrays and objects are
    // refused. In the third row id 5 and name 7 sit inside nested values, so the rule does not
    // touch them.
    const char *source;
    const char *why;  // null: taken
  } const cases[] = {
    {R"({"id": "r", "name": "n"})", nullptr},
    {R"({"id": null})", nullptr},
    {R"({"entries": [{"id": 5}], "inner": {"name": 7}})", nullptr},  // only the outermost members
    {R"({"id": 5})", "\"id\" is not a string"},
    {R"({"id": 5.5})", "\"id\" is not a string"},
    {R"({"id": true})", "\"id\" is not a string"},
    {R"({"id": ["r"]})", "\"id\" is not a string"},
    {R"({"id": {"x": "r"}})", "\"id\" is not a string"},
    {R"({"id": "r", "name": 12})", "\"name\" is not a string"},
  };
  Job_Definition_Loader plain;
  for (const Case &c : cases)
  {
    // The uid and type around the source are valid, so a failure can only come from the source
    // itself.
    std::string const text =
        std::string(R"({"uid": "0f8e2d4c-1b2a-4c3d-8e9f-0a1b2c3d4e5f", "type": 1, "source": )") + c.source + "}";
    // Each row runs with and without a source creator, since the rule on id and name must hold
    // whichever parser reads the source.
    for (Job_Definition_Loader *loader : {&plain, &job_test::loader()})
    {
      SCOPED_TRACE(std::string(c.source) + (loader == &plain ? " (plain loader)" : " (module's source parser)"));
      Log_Capture log;
      Job_Definition_var def = loader->load_text(text, "source-id");
      // A definition must be returned exactly when the row gives no reason for refusal.
      EXPECT_EQ(c.why == nullptr, def.get() != nullptr);
      if (c.why != nullptr)
        EXPECT_TRUE(log.contains(LM_ERROR, std::string("Failed to load job definition source-id: ") + c.why))
            << log.dump();
    }
  }
}
