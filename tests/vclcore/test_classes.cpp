/*
 * Checks that a text layout is parsed into values, read into a tree of components, and torn down
 * again in a fixed order. Probe components append each property set, reference binding, Loaded
 * call and destruction to one shared journal, so the order of events can be compared as a list of
 * strings. The reader tests use a root built by the test itself, and the fixture registers the
 * child class first, because the reader creates children through the class registry. The
 * LayoutText tests need no registry: they stop at the parsed values or at the EReadError that a
 * cut text must raise.
 */
#include "Classes.h"
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Shared by every probe in this file. SetUp clears it, so entries written while one test's root is
// destroyed don't leak into the next fixture test.
std::vector<std::string> journal;

// A component that records its life in the journal.
class TProbe : public TComponent {
public:
    VCL_DECLARE_CLASS(TProbe)
    explicit TProbe(TComponent* AOwner) : TComponent(AOwner) {}
    // Runs before the TComponent destructor, so the name is still readable and the entry comes
    // before those of the owned components.
    ~TProbe() override { journal.push_back("destroy " + Name()); }

    static const TPropertyTable& ClassProperties()
    {
        // Chained to the TComponent table, so Left and Top are accepted for a probe as well.
        static const TPropertyTable table(
            &TComponent::ClassProperties(),
            {
                Property<TProbe>("Value", [](TProbe& p, const TValue& v, TReader&) {
                    p.value = v.AsInteger();
                    // The suffix shows whether the reference was already bound. In kLayout, First
                    // stores Peer ahead of Value, yet the expected entry has no suffix, because
                    // binding waits until everything is read.
                    journal.push_back("set " + p.Name() + ".Value" +
                                      (p.peer ? " with peer" : ""));
                }),
                Property<TProbe>("Peer", [](TProbe& p, const TValue& v, TReader& r) {
                    // The named component may not exist yet, so only a callback is stored. It
                    // captures the probe by reference, which holds because the root owns the probe
                    // while the reader runs the fixups.
                    r.AddFixup(v.AsIdent(), [&p](TComponent& c) {
                        p.peer = &c;
                        journal.push_back("bind " + p.Name() + ".Peer");
                    });
                }),
                Property<TProbe>("OnPing", [](TProbe& p, const TValue& v, TReader& r) {
                    // The reader throws when the root has no such method, so an empty handler is
                    // not stored here.
                    p.onPing = r.FindMethod(v.AsIdent());
                }),
            });
        return table;
    }
    // Virtual, so the reader finds this table through a plain TComponent reference.
    const TPropertyTable& Properties() const override { return ClassProperties(); }
    void Loaded() override
    {
        // The base call clears the loading flag; without it the Loading() check below would fail.
        TComponent::Loaded();
        journal.push_back("loaded " + Name());
    }

    long long value = 0;
    TComponent* peer = nullptr;
    TNotifyEvent onPing;
};

// The root supplies what the reader asks of it by name: a field for a created component and a
// handler for an event.
class TRoot : public TProbe {
public:
    VCL_DECLARE_CLASS(TRoot)
    explicit TRoot(TComponent* AOwner) : TProbe(AOwner) {}
    void BindField(const std::string& name, TComponent* component) override
    {
        // Called for every component created, so other names are ignored. The cast relies on the
        // layout declaring First as a TProbe.
        if (name == "First")
            First = static_cast<TProbe*>(component);
    }
    TNotifyEvent FindMethod(const std::string& name) override
    {
        // The handler captures this, so it must not be called after the root is gone.
        if (name == "Ping")
            return [this](TObject*) { ++pings; };
        // An empty function is the sign for "not found", which the reader turns into an error.
        return {};
    }
    // Not owned: the root's component list holds the object.
    TProbe* First = nullptr;
    int pings = 0;
};

struct ClassesTest : ::testing::Test {
    void SetUp() override
    {
        journal.clear();
        // TRoot needs no registration, as the reader only compares its class name with the
        // layout's.
        RegisterComponentClass<TProbe>();
    }
};

// First refers forward to Second, and Second refers to the root itself, so both kinds of late
// binding are covered.
const char* const kLayout = R"(object Main: TRoot
  Value = 1
  object First: TProbe
    Peer = Second
    Value = 2
    OnPing = Ping
  end
  object Second: TProbe
    Peer = Main
  end
end
)";

TEST_F(ClassesTest, ReadsInStoredOrderAndBindsReferencesAfterReading)
{
    TRoot root(nullptr);
    TReader reader(root);
    reader.ReadRootComponent(ParseLayout(kLayout), [] { journal.push_back("after read"); });

    // Values are set in stored order, then the fixups run in the order they were added, then the
    // hook, then Loaded from the root down in order of creation.
    const std::vector<std::string> expected = {
        "set Main.Value",  "set First.Value", "bind First.Peer", "bind Second.Peer",
        "after read",      "loaded Main",     "loaded First",    "loaded Second",
    };
    EXPECT_EQ(journal, expected);
    ASSERT_EQ(root.ComponentCount(), 2);
    EXPECT_EQ(root.Components(0)->Name(), "First");
    EXPECT_EQ(root.Components(1)->Name(), "Second");
    EXPECT_EQ(root.First, root.Components(0));
    EXPECT_EQ(root.First->peer, root.Components(1));
    EXPECT_FALSE(root.First->Loading());
    root.First->onPing(nullptr);
    EXPECT_EQ(root.pings, 1);
}

TEST_F(ClassesTest, DestroysOwnedComponentsLastCreatedFirst)
{
    {
        TRoot root(nullptr);
        // The reader is a temporary; the components outlive it because the root owns them.
        TReader(root).ReadRootComponent(ParseLayout(kLayout));
        CreateComponent<TProbe>(root).SetName("Third");
        // Drops the entries made by reading, so only those of the destruction remain.
        journal.clear();
    }
    // The owner's own destructor body runs first, then its components go.
    EXPECT_EQ(journal, (std::vector<std::string>{"destroy Main", "destroy Third",
                                                 "destroy Second", "destroy First"}));
}

TEST_F(ClassesTest, RejectsBadLayouts)
{
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"object Main: TOther\nend", "class TOther is not TRoot"},
        {"object Main: TRoot\n  object X: TMissing\n  end\nend", "Class TMissing not found"},
        {"object Main: TRoot\n  Colour = 1\nend", "Main.Colour: Property Colour does not exist"},
        {"object Main: TRoot\n  Value = 'text'\nend", "Main.Value: Invalid property value"},
        {"object Main: TRoot\n  Peer = Nobody\nend", "unresolved reference to Nobody"},
        {"object Main: TRoot\n  OnPing = Pong\nend", "Method Pong not found"},
        {"object Main: TRoot\n  Value = 1\n", "line 3: 'end' expected"},
        {"object Main: TRoot\n  Value = 'open\nend", "line 2: unterminated string"},
        {"object Main: TRoot\n  Value = 1\nend\nend", "text after the last 'end'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new root for each case, since a failed read can leave components and values behind.
        TRoot root(nullptr);
        try {
            TReader(root).ReadRootComponent(ParseLayout(c.text));
            ADD_FAILURE() << "no failure";
        } catch (const EReadError& e) {
            EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
        }
    }
}

TEST(LayoutText, ParsesEveryKindOfValue)
{
    const TLayoutObject layout = ParseLayout(R"(object A: TA
  Int = -19
  Text = 'It''s'#13#10'two' +
    ' lines'
  Empty = ''
  Word = bsDialog
  Style = [fsBold, fsItalic]
  None = []
  SQL.Strings = (
    'UPDATE X'
    'SET Y = :P00')
  ParamData = <
    item
      DataType = ftUnknown
      Name = 'P00'
    end>
end
)");
    ASSERT_EQ(layout.properties.size(), 8u);
    const auto& p = layout.properties;
    EXPECT_EQ(p[0].value.AsInteger(), -19);
    // The doubled quote gives one quote, #13#10 gives the two line-break bytes, and '+' joins the
    // part on the next line.
    EXPECT_EQ(p[1].value.AsString(), "It's\r\ntwo lines");
    EXPECT_EQ(p[2].value.AsString(), "");
    EXPECT_EQ(p[3].value.AsIdent(), "bsDialog");
    EXPECT_EQ(p[4].value.AsSet(), (std::vector<std::string>{"fsBold", "fsItalic"}));
    EXPECT_TRUE(p[5].value.AsSet().empty());
    EXPECT_EQ(p[6].name, "SQL.Strings");
    EXPECT_EQ(p[6].value.AsList(), (std::vector<std::string>{"UPDATE X", "SET Y = :P00"}));
    ASSERT_EQ(p[7].value.AsCollection().size(), 1u);
    const TLayoutProperties& item = p[7].value.AsCollection()[0];
    ASSERT_EQ(item.size(), 2u);
    EXPECT_EQ(item[1].name, "Name");
    EXPECT_EQ(item[1].value.AsString(), "P00");
    EXPECT_TRUE(ParseLayout("object B: TB\n  On = True\nend").properties[0].value.AsBoolean());
}

// Parses a copy of text in a heap block of exactly its size, so that a read
// past its end is a read out of bounds (which the sanitizer build reports).
TLayoutObject ParseExactCopy(std::string_view text)
{
    // A vector adds no terminating null, unlike a std::string or a literal.
    const std::vector<char> copy(text.begin(), text.end());
    return ParseLayout(std::string_view(copy.data(), copy.size()));
}

TEST(LayoutText, LayoutCutInsideATokenIsRefused)
{
    // The cuts fall in or just after each kind of token. Some leave a whole token, such as "Int =
    // 12", and must still fail for want of 'end'.
    const char* const cuts[] = {
        "",
        "obj",
        "object",
        "object A",
        "object A:",
        "object A: TA",
        "object A: TA\n  Text",
        "object A: TA\n  Text =",
        "object A: TA\n  Text = #",
        "object A: TA\n  Text = #1",
        "object A: TA\n  Text = 'a'#",
        "object A: TA\n  Text = '",
        "object A: TA\n  Text = 'it''",
        "object A: TA\n  Text = 'a' +",
        "object A: TA\n  Int = -",
        "object A: TA\n  Int = 12",
        "object A: TA\n  Style = [",
        "object A: TA\n  Style = [fsBold",
        "object A: TA\n  Style = [fsBold,",
        "object A: TA\n  Lines = (",
        "object A: TA\n  Lines = ('a' #",
        "object A: TA\n  Lines = (-",
        "object A: TA\n  Items = <",
        "object A: TA\n  Items = <\n    item",
        "object A: TA\n  Items = <\n    item\n      Name = 'P00'\n    end",
        "object A: TA\n  object B: TB\n  end\nen",
    };
    for (const char* cut : cuts) {
        SCOPED_TRACE(cut);
        EXPECT_THROW(ParseExactCopy(cut), EReadError);
    }
}

// The program's own layout, cut after every character: each prefix is
// refused, until only the blanks after the last 'end' are missing.
TEST(LayoutText, EveryPrefixOfTheProgramLayoutIsRefused)
{
    // Binary mode keeps the bytes as stored, so the lengths below count real characters.
    std::ifstream file(TOVRIN_PROGRAM_LAYOUT, std::ios::binary);
    ASSERT_TRUE(file) << TOVRIN_PROGRAM_LAYOUT;
    std::ostringstream content;
    content << file.rdbuf();
    const std::string text = content.str();
    // Length up to and including the last non-blank character. For a file of blanks only, npos + 1
    // wraps to 0 and the size check below fails.
    const std::size_t complete = text.find_last_not_of(" \t\r\n") + 1;
    ASSERT_GT(complete, 1000u);
    for (std::size_t length = 0; length < complete; ++length) {
        try {
            ParseExactCopy(std::string_view(text).substr(0, length));
            ADD_FAILURE() << "accepted the first " << length << " bytes";
        } catch (const EReadError&) {
        }
    }
    // The upper bound is included, so the whole file is parsed too.
    for (std::size_t length = complete; length <= text.size(); ++length)
        EXPECT_EQ(ParseExactCopy(std::string_view(text).substr(0, length)).name, "fmTOVRIN");
}

}  // namespace
