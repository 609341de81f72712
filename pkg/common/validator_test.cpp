/*
 * Checks how field values are classified, how tag lists are run and reported, how rules are
 * registered and replaced, and how failures are worded. The tests that need a validator build
 * their own, so rules and messages do not leak from one test into another. An Error or an optional
 * failure converts to true when something failed, so EXPECT_FALSE here often means success.
 */
#include "pkg/common/validator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tunvex::common {
namespace {

// The HasText test matters: a number has an empty Text(), which would otherwise pass as short. The
// empty text itself passes.
bool shortText(const FieldValue& v) { return v.HasText() && v.Text().size() <= 3; }

TEST(ValidatorTest, FieldValueKindsAndZero) {
  struct Case {
    FieldValue v;
    FieldValue::Kind kind;
    bool zero;
  };
  // These are named variables because a text FieldValue is only a view; the strings must live
  // until the loop below has read the cases.
  std::string empty;
  std::string text = "x";
  std::optional<int> none;
  std::optional<int> some = 0;
  const int* null = nullptr;
  std::vector<int> list = {1};
  // "lit" is an array and takes the general text branch of Of, while the const char* cases take
  // the pointer branch, which tests for null. &text is followed to its string. The temporary
  // vector may go away early, since an Other value keeps only its zero flag.
  const std::vector<Case> cases = {
      {FieldValue::Of(empty), FieldValue::Kind::Text, true},
      {FieldValue::Of(text), FieldValue::Kind::Text, false},
      {FieldValue::Of("lit"), FieldValue::Kind::Text, false},
      {FieldValue::Of(static_cast<const char*>("c")), FieldValue::Kind::Text, false},
      {FieldValue::Of(static_cast<const char*>(nullptr)), FieldValue::Kind::Absent, true},
      {FieldValue::Of(0), FieldValue::Kind::Int, true},
      {FieldValue::Of(uint16_t{7}), FieldValue::Kind::Uint, false},
      {FieldValue::Of(0.0f), FieldValue::Kind::Float32, true},
      {FieldValue::Of(0.5), FieldValue::Kind::Float64, false},
      {FieldValue::Of(false), FieldValue::Kind::Bool, true},
      {FieldValue::Of(none), FieldValue::Kind::Absent, true},
      {FieldValue::Of(some), FieldValue::Kind::Int, true},  // a present zero
      {FieldValue::Of(null), FieldValue::Kind::Absent, true},
      {FieldValue::Of(&text), FieldValue::Kind::Text, false},
      {FieldValue::Of(std::vector<int>{}), FieldValue::Kind::Other, true},
      {FieldValue::Of(list), FieldValue::Kind::Other, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].v.kind(), cases[i].kind) << "case " << i;
    EXPECT_EQ(cases[i].v.IsZero(), cases[i].zero) << "case " << i;
  }
}

TEST(ValidatorTest, StructReportsEachFailedFieldAtItsFirstFailedTag) {
  Validator v;
  // Counts the calls of the rule, to show which fields never reach it.
  int calls = 0;
  ASSERT_FALSE(v.RegisterValidation("short", [&](const FieldValue& f) {
    ++calls;
    return shortText(f);
  }));
  // Seven bytes: it passes "required" and then fails "short", whose limit is 3.
  std::string name = "toolong";
  std::string ok = "ok";
  std::string empty;
  std::optional<std::string> absent;
  Error err = v.Struct("Pool", {
                                   {"Name", FieldValue::Of(name), "required,short"},
                                   {"Alias", FieldValue::Of(ok), "required,short"},
                                   {"Desc", FieldValue::Of(empty), "required,short"},  // stops at required
                                   {"Note", FieldValue::Of(absent), "short"},          // absent: rule not called
                                   {"Free", FieldValue::Of(empty), ""},
                               });
  ASSERT_TRUE(err);
  const auto* errs = err.As<ValidationErrors>();
  ASSERT_NE(errs, nullptr);
  // Three of the five fail. Alias passes both tags, and Free has no tags, so its empty text is
  // accepted.
  ASSERT_EQ(errs->Fields().size(), 3u);
  EXPECT_EQ(errs->Fields()[0].Namespace, "Pool.Name");
  EXPECT_EQ(errs->Fields()[0].Tag, "short");
  EXPECT_EQ(errs->Fields()[1].Field, "Desc");
  EXPECT_EQ(errs->Fields()[1].Tag, "required");
  EXPECT_EQ(errs->Fields()[2].Field, "Note");
  EXPECT_EQ(errs->Fields()[2].Tag, "short");
  // Desc stopped one tag earlier, and the absent Note failed without a call.
  EXPECT_EQ(calls, 2);  // Name and Alias
  // The texts follow the order of the fields, with a line break between them and none at the end.
  EXPECT_EQ(err.Text(),
            "Key: 'Pool.Name' Error:Field validation for 'Name' failed on the 'short' tag\n"
            "Key: 'Pool.Desc' Error:Field validation for 'Desc' failed on the 'required' tag\n"
            "Key: 'Pool.Note' Error:Field validation for 'Note' failed on the 'short' tag");

  // This run calls the counting rule a third time, so it has to follow the check of calls.
  EXPECT_FALSE(v.Struct("Pool", {{"Alias", FieldValue::Of(ok), "required,short"}}));
}

// Covers refused registrations, replacement of a built-in rule and an unknown tag. In the last
// check the mail passes "required", so Var reaches the unknown tag and throws; a failure at
// "required" would have returned first.
TEST(ValidatorTest, RegistrationAndLookup) {
  Validator v;
  EXPECT_TRUE(v.Lookup("required"));
  EXPECT_TRUE(v.Lookup("email"));
  EXPECT_FALSE(v.Lookup("short"));
  // True means that an error came back: the empty tag, the tag with a comma and the empty function
  // are all refused.
  EXPECT_TRUE(v.RegisterValidation("", shortText));
  EXPECT_TRUE(v.RegisterValidation("a,b", shortText));
  EXPECT_TRUE(v.RegisterValidation("short", Func()));
  // The refused registration left no entry behind.
  EXPECT_FALSE(v.Lookup("short"));

  // The built-in email rule, then replaced by a rule of the same name.
  std::string mail = "a@b.c";
  EXPECT_FALSE(v.Var("Mail", FieldValue::Of(mail), "email"));
  ASSERT_FALSE(v.RegisterValidation("email", [](const FieldValue&) { return false; }));
  // The same mail passed a moment ago, so this failure can only come from the new rule.
  EXPECT_TRUE(v.Var("Mail", FieldValue::Of(mail), "email"));

  // A tag without a rule is a mistake in the field's declaration.
  EXPECT_THROW(v.Var("X", FieldValue::Of(mail), "required,nosuchrule"), Fault);
}

TEST(ValidatorTest, TranslateUsesTheInstalledMessagesByTag) {
  Validator v;
  ASSERT_FALSE(v.RegisterValidation("short", shortText));
  std::string empty;
  std::string mail = "nomail";
  std::string longText = "toolong";
  // Each input fails its one tag: an empty text, a text without "@", and seven bytes against a
  // limit of 3. The assertion below must hold before the results are dereferenced.
  auto req = v.Var("Name", FieldValue::Of(empty), "required");
  auto email = v.Var("Mail", FieldValue::Of(mail), "email");
  auto custom = v.Var("Code", FieldValue::Of(longText), "short");
  ASSERT_TRUE(req && email && custom);

  // Nothing installed: the untranslated texts.
  EXPECT_EQ(v.Locale(), "");
  EXPECT_EQ(v.Translate(*req), "Key: 'Name' Error:Field validation for 'Name' failed on the 'required' tag");

  // Messages are chosen when Translate is called, so the same three failures change language
  // without being validated again.
  v.SetTranslations(DefaultChineseTranslations());
  EXPECT_EQ(v.Locale(), "zh");
  EXPECT_EQ(v.Translate(*req), "Name为必填字段");
  EXPECT_EQ(v.Translate(*email), "Mail必须是一个有效的邮箱");
  // Neither default set has an entry for "short", so its text stays the same in both languages.
  EXPECT_EQ(v.Translate(*custom), "Key: 'Code' Error:Field validation for 'Code' failed on the 'short' tag");

  v.SetTranslations(DefaultEnglishTranslations());
  EXPECT_EQ(v.Translate(*req), "Name is a required field");
  EXPECT_EQ(v.Translate(*email), "Mail must be a valid email address");
  EXPECT_EQ(v.Translate(*custom), custom->Text());
}

}  // namespace
}  // namespace tunvex::common
