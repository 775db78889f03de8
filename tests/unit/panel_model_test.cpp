// SPDX-License-Identifier: GPL-2.0-or-later
// The operator's panel as a model: sign-in, scans into slots, refusals, the set and its verdicts.
#include "panel/panel_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace adda {
namespace {

using Action = PanelModel::Action;
using namespace panel_keys;

// Types the text, each '\r' an Enter; returns the last action that was not None.
Action type(PanelModel& model, const std::string& text) {
    // Text with several Enters can cause several actions; only the last survives, and a None after
    // it does not hide it.
    Action last = Action::None;
    for (const char c : text) {
        // Where char is signed, a byte such as 0xc3 would reach key() as a negative number; the
        // cast makes it 195.
        const Action action = model.key(static_cast<unsigned char>(c));
        if (action != Action::None) {
            last = action;
        }
    }
    return last;
}

// Operator, part and lot are all given, so a model made from this skips sign-in and takes scans
// from its first key.
PanelSetup signed_in_setup() {
    PanelSetup setup;
    setup.operator_name = "ana";
    setup.part = "P-100";
    setup.lot = "L7";
    return setup;
}

PanelModel four_slots(PanelSetup setup = signed_in_setup()) {
    return PanelModel({"0000:02:00.0", "0000:03:00.0", "0000:04:00.0", "0000:05:00.0"},
                      std::move(setup));
}

// Empty slots give an empty string, so comparing the whole list also proves that no other slot
// took the serial.
std::vector<std::string> serials(const PanelModel& model) {
    std::vector<std::string> all;
    for (const Tile& tile : model.tiles()) {
        all.push_back(tile.serial);
    }
    return all;
}

// The loop answers the expected prompts one by one; a prompt too many leaves signed_in() false at
// the end, and one too few stops at the ASSERT inside.
TEST(PanelModel, SignInAsksOnlyWhatTheConfigurationDoesNotGive) {
    struct Case {
        const char* name;
        PanelSetup given;
        std::vector<std::string> prompts;  // asked in this order
    };
    PanelSetup with_part;
    with_part.part = "P-100";
    const Case cases[] = {
        {"nothing given: operator, part and lot", {}, {"Operator", "Part", "Lot"}},
        {"the part configured: operator and lot", with_part, {"Operator", "Lot"}},
        {"everything given: no sign-in", signed_in_setup(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelModel model = four_slots(c.given);
        for (const std::string& prompt : c.prompts) {
            ASSERT_FALSE(model.signed_in());
            // rfind from position 0 tests for a beginning, so the prompt may carry more text after
            // the word.
            EXPECT_EQ(model.prompt().rfind(prompt, 0), 0u) << model.prompt();
            // An empty line is refused with a word and asks again.
            type(model, "\r");
            EXPECT_FALSE(model.message().empty());
            EXPECT_EQ(model.prompt().rfind(prompt, 0), 0u);
            type(model, "x-" + prompt + "\r");
        }
        EXPECT_TRUE(model.signed_in());
        EXPECT_EQ(model.prompt(), "Scan a serial");
    }
}

TEST(PanelModel, SignInRefusesANameTheCheckRefuses) {
    PanelSetup setup;
    // The error text is set on every call, even for a name that is accepted, so the return value
    // alone must decide: "toolong" has 7 characters and is refused, "ana" has 3 and passes.
    setup.valid_name = [](const std::string& text, std::string& error) {
        error = "--operator: too long";
        return text.size() <= 4;
    };
    PanelModel model = four_slots(setup);
    type(model, "toolong\r");
    EXPECT_EQ(model.message(), "--operator: too long");
    EXPECT_TRUE(model.operator_name().empty());
    type(model, "ana\r");
    EXPECT_EQ(model.operator_name(), "ana");
    EXPECT_EQ(model.prompt(), "Part");
}

// Each case feeds a list of keys to a fresh model with two columns and compares all four slots
// afterwards.
TEST(PanelModel, ScansGoToTheNextEmptySlotOrTheSelectedOne) {
    struct Case {
        const char* name;
        std::vector<int> keys;  // a negative value: a special key's scan code
        std::vector<std::string> serials;
    };
    const auto scan = [](const std::string& serial) {
        std::vector<int> keys(serial.begin(), serial.end());
        keys.push_back(kEnter);
        return keys;
    };
    const auto join = [](std::initializer_list<std::vector<int>> parts) {
        std::vector<int> all;
        for (const auto& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    // The first arrow only puts the selection on slot 1. Three rights and a left thus go 1, 2, 3,
    // 2, and A1 lands in slot 2. A selection serves one scan: after '3' and Enter, A1 takes slot 3
    // and B2 goes back to the first empty slot, 1.
    const Case cases[] = {
        {"in slot order", join({scan("A1"), scan("B2")}), {"A1", "B2", "", ""}},
        {"the number key selects its slot",
         join({{'3', kEnter}, scan("A1"), scan("B2")}),
         {"B2", "", "A1", ""}},
        {"a serial that begins with a digit is no selection",
         join({scan("3X9")}),
         {"3X9", "", "", ""}},
        {"arrows move the selection, from the first tile",
         join({{-kRight, -kRight, -kRight, -kLeft}, scan("A1")}),
         {"", "A1", "", ""}},
        {"down moves by a row of tiles", join({{-kRight, -kDown}, scan("A1")}), {"", "", "A1", ""}},
        {"backspace while typing takes the last character",
         join({scan("A1x\b")}),
         {"A1", "", "", ""}},
        {"backspace clears the selected tile",
         join({scan("A1"), scan("B2"), {'1', kEnter, kBackspace}}),
         {"", "B2", "", ""}},
        {"delete clears the selected tile",
         join({scan("A1"), scan("B2"), {-kRight, -kRight, -kDelete}}),
         {"A1", "", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelModel model = four_slots();
        // The down case depends on this: with two tiles to a row, down goes from slot 1 to slot 3.
        model.set_columns(2);
        for (const int key : c.keys) {
            // Characters and scan codes go to different methods, and the sign tells them apart in
            // one list; the code is passed on as a positive number.
            if (key < 0) {
                model.special_key(-key);
            } else {
                model.key(key);
            }
        }
        EXPECT_EQ(serials(model), c.serials);
    }
}

TEST(PanelModel, RefusedScansSayWhyOnTheTileAndChangeNothing) {
    PanelSetup setup = signed_in_setup();
    // The pattern is the text the notice quotes; the function below decides, by length and the
    // leading SN only, which is enough for the serials used here.
    setup.pattern = "^SN[0-9]{4}$";
    setup.matches = [](const std::string& serial) {
        return serial.size() == 6 && serial.rfind("SN", 0) == 0;
    };
    PanelModel model = four_slots(setup);
    type(model, "SN0001\r");
    type(model, "BAD\r");
    // The notice appears on slot 2, the one the scan would have filled, and the slot stays Empty
    // so that the next scan can still take it.
    EXPECT_EQ(model.tiles()[1].notice, "BAD does not match the pattern ^SN[0-9]{4}$");
    EXPECT_EQ(model.tiles()[1].state, TileState::Empty);
    type(model, "SN0001\r");
    EXPECT_EQ(model.tiles()[1].notice, "SN0001 is already in slot 1");
    EXPECT_EQ(serials(model), (std::vector<std::string>{"SN0001", "", "", ""}));
    // The next good scan takes the slot and clears its notice.
    type(model, "SN0002\r");
    EXPECT_EQ(model.tiles()[1].serial, "SN0002");
    EXPECT_TRUE(model.tiles()[1].notice.empty());
}

// Dropping just the bad character would file a unit under a wrong serial: the first case would
// become SN12. The whole line up to Enter is refused instead.
TEST(PanelModel, ALineWithACharacterNoSerialHoldsIsRefusedNotTakenWithoutIt) {
    struct Case {
        const char* name;
        std::string keys;
        std::vector<std::string> serials;
    };
    // The first literal is split because a hex escape takes every hex digit that follows, and the
    // 2 would become part of it. In the last case a line feed counted as an Enter would be an
    // empty line and ask for a set to start, and one counted as a control code would spoil SN8.
    const Case cases[] = {
        {"a UTF-8 letter",
         "SN1\xc3\xa9"
         "2\r",
         {"", "", "", ""}},
        {"a tab", "SN3\t4\r", {"", "", "", ""}},
        {"a control code", "SN5\x01\r", {"", "", "", ""}},
        {"the next line is read afresh", "SN\x7f\x02\rSN6\r", {"SN6", "", "", ""}},
        {"a line feed after Enter is no key", "SN7\r\nSN8\r\n", {"SN7", "SN8", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelModel model = four_slots();
        EXPECT_EQ(type(model, c.keys), Action::None);
        EXPECT_EQ(serials(model), c.serials);
        // Where slot 1 did get a serial, an earlier refusal's notice is not looked at here.
        if (c.serials[0].empty()) {
            EXPECT_EQ(model.tiles()[0].notice,
                      "the line held a character that is not printable ASCII: nothing taken");
        }
    }
    // At sign-in, a name with such a character is asked again.
    PanelModel model = four_slots(PanelSetup{});
    type(model, "an\xc3\xa4\r");
    EXPECT_TRUE(model.operator_name().empty());
    // During sign-in the refusal is given as the model's message, not as a notice on a tile.
    EXPECT_EQ(model.message(),
              "the line held a character that is not printable ASCII: nothing taken");
    type(model, "ana\r");
    EXPECT_EQ(model.operator_name(), "ana");
}

TEST(PanelModel, AUnitThatPassedBeforeNeedsASecondScanToBeRetested) {
    PanelSetup setup = signed_in_setup();
    // This stands for the record of earlier passes: each serial beginning with OLD has passed.
    setup.passed_before = [](const std::string& serial) { return serial.rfind("OLD", 0) == 0; };
    PanelModel model = four_slots(setup);
    type(model, "OLD1\r");
    EXPECT_EQ(model.tiles()[0].state, TileState::Empty);
    EXPECT_EQ(model.tiles()[0].notice, "OLD1 passed before: scan it again to retest");
    // Another serial between the two scans asks for its own second scan.
    type(model, "OLD2\rOLD1\r");
    // The scan of OLD2 replaced OLD1 as the serial waiting to be confirmed, so this OLD1 counts as
    // a first scan again. Only two scans of the same serial in a row put it in the slot.
    EXPECT_EQ(model.tiles()[0].state, TileState::Empty);
    EXPECT_EQ(model.tiles()[0].notice, "OLD1 passed before: scan it again to retest");
    type(model, "OLD1\r");
    EXPECT_EQ(model.tiles()[0].state, TileState::Ready);
    EXPECT_EQ(model.tiles()[0].serial, "OLD1");
    EXPECT_TRUE(model.tiles()[0].notice.empty());
    type(model, "NEW1\r");
    EXPECT_EQ(model.tiles()[1].serial, "NEW1");
}

// The model only asks for a set by returning StartSet; nothing runs until the caller answers with
// start_set().
TEST(PanelModel, TheSetStartsOnEnterOrWhenEveryCardHasASerial) {
    struct Case {
        PanelStart start;
        int scans;
        Action last;  // after the scans
    };
    const Case cases[] = {
        {PanelStart::Key, 4, Action::None},
        {PanelStart::Auto, 3, Action::None},
        {PanelStart::Auto, 4, Action::StartSet},
    };
    for (const Case& c : cases) {
        PanelSetup setup = signed_in_setup();
        setup.start = c.start;
        PanelModel model = four_slots(setup);
        Action last = Action::None;
        for (int i = 0; i < c.scans; ++i) {
            // The serials must differ, U0 to U3, since one already in a slot would be refused and
            // the count would fall short.
            last = type(model, "U" + std::to_string(i) + "\r");
        }
        EXPECT_EQ(last, c.last);
        // An Enter on an empty line asks for the set in both modes, even with one slot empty. It
        // asks again after an automatic StartSet, because start_set() has not been called.
        EXPECT_EQ(type(model, "\r"), Action::StartSet);
    }
    // A card that was busy keeps its serial: the next set starts by itself once the others
    // have theirs.
    PanelSetup setup = signed_in_setup();
    setup.start = PanelStart::Auto;
    PanelModel again = four_slots(setup);
    EXPECT_EQ(type(again, "A\rB\rC\rD\r"), Action::StartSet);
    again.start_set({true, true, true, true});
    for (std::size_t i = 0; i < 4; ++i) {
        // Slot 3 ends in Error and the other three pass, so only C stays in place for the next
        // set.
        again.ended(i, TileEnd{i == 2 ? TileState::Error : TileState::Pass, "", "", "", "busy"});
    }
    // E and F fill slots 1 and 2 and slot 3 still holds C, which leaves slot 4 empty; G fills it
    // and completes the set.
    EXPECT_EQ(type(again, "E\rF\r"), Action::None);
    EXPECT_EQ(type(again, "G\r"), Action::StartSet);
    EXPECT_EQ(again.start_set({true, true, true, true}), (std::vector<std::size_t>{0, 1, 2, 3}));
    PanelModel none = four_slots();
    EXPECT_EQ(type(none, "\r"), Action::None);
    EXPECT_EQ(none.message(), "no slot has a serial: scan one first");
}

TEST(PanelModel, ASetTestsTheSlotsWithASerialAndSaysWhatItLeft) {
    PanelModel model = four_slots();
    // The 4 and its Enter select slot 4 for D, which leaves slot 3 with a card but no serial.
    type(model, "A\rB\r4\rD\r");
    // One flag per slot tells whether its card is there. Slot 2 has a serial but no card, slot 3 a
    // card but no serial, so only indexes 0 and 3 are returned for testing.
    const std::vector<std::size_t> tested = model.start_set({true, false, true, true});
    EXPECT_EQ(tested, (std::vector<std::size_t>{0, 3}));
    EXPECT_EQ(model.tiles()[1].state, TileState::NoCard);
    EXPECT_EQ(model.tiles()[2].state, TileState::NotTested);
    EXPECT_TRUE(model.set_running());
    // Scans meanwhile go to the slots that are not testing, for the next set.
    type(model, "C\r");
    EXPECT_EQ(model.tiles()[2].serial, "C");
    // Slot 3 now has a serial ready, but Enter must not start a second set while the first one
    // runs.
    EXPECT_EQ(type(model, "\r"), Action::None);
    model.started(0, 2);
    model.reading(0, 3, 25, "45 %RH");
    EXPECT_EQ(model.tiles()[0].readings, 3u);
    model.ended(0, TileEnd{TileState::Fail, "humidity", "75 %RH", "30 to 60 %RH", "too wet"});
    model.ended(3, TileEnd{TileState::Pass, "", "", "", ""});
    // The set is over once both tested slots have ended; the slots it left out do not hold it
    // open.
    EXPECT_FALSE(model.set_running());
    EXPECT_EQ(model.tiles()[0].attempt, 2);
    EXPECT_EQ(model.tiles()[0].end.check, "humidity");
    // The card that was gone is tested again with its serial once it is back; a tile that
    // ended keeps its verdict until a serial is scanned into it.
    const std::vector<std::size_t> next = model.start_set({true, true, true, true});
    // B is taken up now that its card is present, and C was scanned during the last set. Slots 1
    // and 4 have cards too, but their ended units are not run again without a new scan.
    EXPECT_EQ(next, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(model.tiles()[0].state, TileState::Fail);
    EXPECT_EQ(model.tiles()[3].state, TileState::Pass);
}

// The four slots end in four different ways, so that each later scan meets a different rule.
TEST(PanelModel, AfterASetScansStartTheNextSetSlotBySlot) {
    PanelModel model = four_slots();
    type(model, "A\rB\rC\rD\r");
    model.start_set({true, true, true, true});
    model.ended(0, TileEnd{TileState::Fail, "humidity", "75 %RH", "30 to 60 %RH", ""});
    model.ended(1, TileEnd{TileState::Error, "", "", "", "the card is busy"});
    model.ended(2, TileEnd{TileState::Pass, "", "", "", ""});
    model.ended(3, TileEnd{TileState::Marginal, "", "", "", ""});
    // The failed unit is rescanned for its retest: the tile clears for it. The errored slot
    // keeps its serial, so the next scans go past it.
    type(model, "A\r");
    // A failed unit needs no second scan, unlike one that passed, and its old verdict goes as the
    // serial is taken.
    EXPECT_EQ(model.tiles()[0].state, TileState::Ready);
    EXPECT_EQ(model.tiles()[0].end.check, "");
    type(model, "E\r");
    // Slot 2 still holds B after its error, so E goes past it to slot 3, whose unit has passed.
    EXPECT_EQ(model.tiles()[2].serial, "E");
    // A unit that passed on this panel asks for a second scan, as the store's do.
    type(model, "D\r");
    // D ended Marginal, which counts as a pass here, so its retest has to be confirmed as well.
    EXPECT_EQ(model.tiles()[3].notice, "D passed before: scan it again to retest");
}

// Escape only opens a question, so it returns None; Leave comes from the Y that answers it.
TEST(PanelModel, EscapeAsksAndNeverLeavesWhileASetRuns) {
    PanelModel model = four_slots();
    type(model, "A\r");
    EXPECT_EQ(type(model, "\x1b"), Action::None);
    EXPECT_TRUE(model.confirming_leave());
    EXPECT_EQ(type(model, "n"), Action::None);
    EXPECT_FALSE(model.confirming_leave());
    // Only slot 1 has a serial, so this set is the one unit A and ends with it.
    model.start_set({true, true, true, true});
    EXPECT_EQ(type(model, "\x1b"), Action::None);
    EXPECT_FALSE(model.confirming_leave());
    EXPECT_EQ(model.message(), "a set is running: the panel can be left once it ends");
    // Clearing a tile under test is refused too.
    type(model, "1\r");
    // Slot 1 is selected, and Delete would clear it at any other time; during the test the serial
    // must stay, or the result would have no unit to belong to.
    model.special_key(kDelete);
    EXPECT_EQ(model.tiles()[0].serial, "A");
    model.ended(0, TileEnd{TileState::Pass, "", "", "", ""});
    // With the set ended, the same Escape opens the question again and a capital Y confirms it.
    EXPECT_EQ(type(model, "\x1bY"), Action::Leave);
}

}  // namespace
}  // namespace adda
