// The import's check of the members' thread rules: a member registered
// without one, a lock-free member the table does not list, and a table entry
// that names no lock-free member each fail it by name.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/module/embedded_module.h"
#include "engine/graph/object_mutex.h"
#include "engine/module/member_thread_rules.h"

namespace py = pybind11;

namespace zendri {
namespace {

struct RuleProbe {
    int value = 0;
};
struct RuleBase {
    int id = 0;
};
struct RuleDerived : RuleBase {};
struct RuleOwned {
    ObjectMutex own_mutex;
    int value = 7;
};
struct RuleValue {
    int factor = 2;
};
ControlMutex* thread_rule_owner(const RuleOwned& owned) { return &owned.own_mutex.mutex; }

// The check of `cls` in `m` fails naming `member` alone as undeclared.
void expect_undeclared(py::module_& m, const std::string& cls, const std::vector<module::LockFreeEntry>& table,
                       const std::string& member) {
    try {
        module::check_member_thread_rules(m, {cls}, table);
        ADD_FAILURE() << member << " passed without a thread rule";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), "zendri_engine members without a true thread rule: " + member +
                                             " declares no thread rule (locked or lock-free)");
    }
}

TEST(MemberThreadRules, EachFaultNamesItsMember) {
    using module::ThreadRule;
    const std::vector<module::LockFreeEntry> table{{"C.fast", "C::n load acquire"}, {"C.gone", "C::m load relaxed"}};
    const std::map<std::string, ThreadRule> declared{
        {"C.fast", ThreadRule::LockFree}, {"C.slow", ThreadRule::Locked}, {"C.unlisted", ThreadRule::LockFree}};
    struct Case {
        std::vector<std::string> exposed;
        std::vector<std::string> faults;
    };
    const Case cases[] = {
        {{"C.fast", "C.slow"}, {"the lock-free table lists C.gone, which is no lock-free member"}},
        {{"C.fast", "C.slow", "C.bare"},
         {"C.bare declares no thread rule (locked or lock-free)",
          "the lock-free table lists C.gone, which is no lock-free member"}},
        {{"C.fast", "C.unlisted"},
         {"C.unlisted is declared lock-free but the lock-free table does not list it",
          "the lock-free table lists C.gone, which is no lock-free member"}},
    };
    for (const Case& c : cases) EXPECT_EQ(module::thread_rule_faults(c.exposed, declared, table), c.faults);
    EXPECT_TRUE(module::thread_rule_faults({"C.fast", "C.slow"}, declared, {table[0]}).empty());
}

TEST(MemberThreadRules, AClassWithAnUndeclaredMemberFailsTheCheck) {
    // The registered module passed its own check, else it would not exist.
    py::module_& registered = module::embedded_module();
    EXPECT_FALSE(registered.attr("_member_thread_rules")().cast<py::dict>().empty());

    py::module_ m = py::module_::import("types").attr("ModuleType")("rule_probe");
    module::Class<RuleProbe>(m, "RuleProbe")
        .def(py::init<>())
        .def_property_readonly("value", module::lock_free, [](const RuleProbe& p) { return p.value; })
        .def("bump", [](RuleProbe& p) { ++p.value; });
    const std::vector<module::LockFreeEntry> table{{"RuleProbe.__init__", "none"}, {"RuleProbe.value", "none"}};
    expect_undeclared(m, "RuleProbe", table, "RuleProbe.bump");
}

enum class RuleColour { Red, Green };
struct RuleRecord {
    int count = 0;
};
struct RuleOuter {
    int value = 0;
};
struct RuleInner {
    int id = 0;
};

// The check walks the module's own classes: one no list names, nested ones
// and enums included. A class declared a value passes with undeclared
// members; any other class with one fails by name.
TEST(MemberThreadRules, TheCheckWalksEveryClassTheModuleRegisters) {
    module::embedded_module();  // the interpreter, when this test runs alone
    py::module_ m = py::module_::import("types").attr("ModuleType")("rule_walk_probe");
    module::Enum<RuleColour>(m, "RuleColour").value("Red", RuleColour::Red).value("Green", RuleColour::Green);
    module::Class<RuleRecord>(m, "RuleRecord", module::value_class)
        .def(py::init<>())
        .def_readwrite("count", &RuleRecord::count);
    module::Class<RuleOuter> outer(m, "RuleOuter");
    outer.def(py::init<>()).def_property_readonly("value", module::lock_free, [](const RuleOuter& o) {
        return o.value;
    });
    module::Class<RuleInner>(outer, "Inner").def("peek", [](const RuleInner& i) { return i.id; });
    EXPECT_EQ(module::registered_classes(m),
              (std::vector<std::string>{"RuleColour", "RuleRecord", "RuleOuter", "RuleOuter.Inner"}));
    const std::vector<module::LockFreeEntry> table{{"RuleOuter.__init__", "none"}, {"RuleOuter.value", "none"}};
    try {
        module::check_member_thread_rules(m, table);
        ADD_FAILURE() << "RuleOuter.Inner.peek passed without a thread rule";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), "zendri_engine members without a true thread rule: "
                                         "RuleOuter.Inner.peek declares no thread rule (locked or lock-free)");
    }
}

// A member a registered base class gives is reached through the derived
// class: checked under the base's name, once, and not when overridden.
TEST(MemberThreadRules, AMemberInheritedFromABaseClassIsChecked) {
    module::embedded_module();  // the interpreter, when this test runs alone
    py::module_ m = py::module_::import("types").attr("ModuleType")("rule_base_probe");
    module::Class<RuleBase>(m, "RuleBase")
        .def_property_readonly("id", [](const RuleBase& b) { return b.id; })
        .def_property_readonly("kept", module::lock_free, [](const RuleBase& b) { return b.id; });
    module::Class<RuleDerived, RuleBase>(m, "RuleDerived")
        .def(py::init<>())
        .def_property_readonly("kept", module::lock_free, [](const RuleDerived& d) { return d.id; });
    EXPECT_EQ(module::exposed_members(m, {"RuleDerived"}),
              (std::vector<std::string>{"RuleDerived.__init__", "RuleDerived.__class__", "RuleDerived.kept",
                                        "RuleBase.id"}));
    const std::vector<module::LockFreeEntry> table{{"RuleDerived.__init__", "none"}, {"RuleDerived.kept", "none"}};
    expect_undeclared(m, "RuleDerived", table, "RuleBase.id");
}


// A value class's member runs holding nothing: handed an object another
// thread may own (an engine's tempo map), it must hold that object's owner.
// The check finds such a member by its parameters, whichever way it is
// registered (method or property setter), and passes the one that holds it.
TEST(MemberThreadRules, AValueClassMemberHandedAnOwnedObjectMustHoldItsOwner) {
    module::embedded_module();  // the interpreter, when this test runs alone
    py::module_ m = py::module_::import("types").attr("ModuleType")("rule_value_probe");
    module::Class<RuleOwned>(m, "RuleOwned")
        .def(py::init<>())
        .def_property_readonly("value", module::locked_read, [](const RuleOwned& o) { return o.value; });
    module::Class<RuleValue>(m, "RuleValue", module::value_class)
        .def(py::init<>())
        .def("times", [](const RuleValue& v, int n) { return v.factor * n; })
        .def("peek", [](const RuleValue& v, const RuleOwned& o) { return v.factor * o.value; })
        .def_property(
            "source", [](const RuleValue& v) { return v.factor; },
            [](RuleValue& v, const RuleOwned& o) { v.factor = o.value; })
        .def("read", module::holds_argument_owner,
             [](const RuleValue& v, int n, const RuleOwned& o) { return v.factor * o.value * n; });
    const auto faults = module::value_argument_faults(m, module::exposed_members(m, {"RuleValue"}),
                                                      module::declared_thread_rules());
    const auto text = [](const char* member) {
        return std::string(member) +
               " is a value class's member handed a RuleOwned, which an engine may own, without holding its owner "
               "(holds_argument_owner)";
    };
    EXPECT_EQ(faults, (std::vector<std::string>{text("RuleValue.peek"), text("RuleValue.source")}));
    // The one declared holding its argument's owner runs under it.
    py::object owned = m.attr("RuleOwned")();
    EXPECT_EQ(m.attr("RuleValue")().attr("read")(3, owned).cast<int>(), 42);
}

}  // namespace
}  // namespace zendri
