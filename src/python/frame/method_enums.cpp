/*
 * Exposes two native method enums to Python as classes whose instances each hold one byte, the
 * member value. One Enum template, parameterised by a constant EnumInfo table, supplies repr, int
 * conversion and equality. It also supplies the spec that its ClassCell uses to build the class on
 * first request. The fill step then creates one instance per member name and stores it as a class
 * attribute. RkMethodArg and MultistepMethodArg read that byte back from an argument and reject
 * objects of any other type.
 */
#include "python/frame/method_enums.hpp"

#include "python/frame/args.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"

#include <array>
#include <string>

namespace orvik::py {

namespace {

struct EnumInfo {
    const char* class_name;
    // A member's value is its index here, stored as one byte; for RkMethod, PD45 is 0 and RK89 is
    // 2.
    std::vector<const char*> members;  // member names by value
};

// One template serves both enums: the member value is the record.
template <const EnumInfo& Info>
struct Enum {
    // Defined for each enum below; constructing it registers the class name during static
    // initialisation.
    static ClassCell cell;

    static PyObject* repr(PyObject* self) {
        return guarded([&] {
            // For value 1 of RkMethod this gives "RkMethod.PD78".
            return to_py(std::string(Info.class_name) + "." + Info.members[record_of<std::uint8_t>(self)]);
        });
    }

    static PyObject* to_int(PyObject* self) {
        return guarded([&] { return to_py(static_cast<long>(record_of<std::uint8_t>(self))); });
    }

    // == and != against a member of the same enum or anything with an integer conversion;
    // everything else, and every ordering, answers NotImplemented.
    static PyObject* compare(PyObject* self, PyObject* other, int op) {
        return guarded([&]() -> PyObject* {
            long long mine = record_of<std::uint8_t>(self), theirs = 0;
            bool comparable = true;
            if (PyObject_TypeCheck(other, reinterpret_cast<PyTypeObject*>(cell.get_or_die()))) {
                theirs = record_of<std::uint8_t>(other);
            } else {
                try {
                    // Any other operand goes through integer conversion, so RkMethod.PD78 == 1 is
                    // True.
                    theirs = I64::convert(other);
                } catch (const ErrorAlreadySet&) {
                    // A non-integer has its error cleared and yields NotImplemented, which lets
                    // Python fall back to its default comparison.
                    PyErr_Clear();
                    comparable = false;
                }
            }
            if (!comparable || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
            // For != the equality is inverted: value 1 against 1 with Py_NE gives False.
            return to_py((mine == theirs) == (op == Py_EQ));
        });
    }

    static void fill(PyObject* type) {
        for (std::size_t value = 0; value < Info.members.size(); ++value) {
            const char* member = Info.members[value];
            PyObject* instance = nullptr;
            try {
                // get stored the type before calling fill, so get_or_die here returns that type
                // instead of building it again.
                instance = new_instance(cell, static_cast<std::uint8_t>(value));
            } catch (const ErrorAlreadySet&) {
                raise_with_cause(std::string("An error occurred while initializing `") + Info.class_name + "." +
                                 member + "`");
            }
            int stored = PyObject_SetAttrString(type, member, instance);
            // SetAttrString keeps its own reference, so ours is dropped whether or not the store
            // succeeded.
            Py_DECREF(instance);
            if (stored < 0)
                raise_with_cause(std::string("An error occurred while initializing `") + Info.class_name + ".__dict__`");
        }
    }

    static ClassSpec spec();
    static const char* doc;
};

const EnumInfo RK_METHOD = {"RkMethod", {"PD45", "PD78", "RK89"}};
const EnumInfo MULTISTEP_METHOD = {"MultistepMethod", {"ABM"}};

template <>
const char* Enum<RK_METHOD>::doc =
    "单步 Runge-Kutta 方法枚举。由原生模块绑定导出到 Python。\n\n每种方法对应一张 Butcher 表（见 [`ButcherTable`]）。";
template <>
const char* Enum<MULTISTEP_METHOD>::doc =
    "显式多步方法。与 `RkMethod` 分开，因为多步方法携带历史缓冲，\n不能共享无状态的单步入口。由原生模块绑定导出到 Python。";

template <const EnumInfo& Info>
ClassSpec Enum<Info>::spec() {
    return ClassSpec{Info.class_name,
                     doc,
                     static_cast<int>(sizeof(Instance<std::uint8_t>)),
                     {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<std::uint8_t>)},
                      {Py_tp_repr, reinterpret_cast<void*>(&repr)},
                      {Py_nb_int, reinterpret_cast<void*>(&to_int)},
                      {Py_tp_richcompare, reinterpret_cast<void*>(&compare)}},
                     &fill};
}

template <>
ClassCell Enum<RK_METHOD>::cell("RkMethod", &Enum<RK_METHOD>::spec);
template <>
ClassCell Enum<MULTISTEP_METHOD>::cell("MultistepMethod", &Enum<MULTISTEP_METHOD>::spec);

template <const EnumInfo& Info>
std::uint8_t member_value(PyObject* object) {
    // Subclass instances pass as well; anything else is a TypeError that names the enum class.
    if (!is_instance(object, Enum<Info>::cell)) raise_cannot_convert(object, Info.class_name);
    return record_of<std::uint8_t>(object);
}

}  // namespace

RkMethod RkMethodArg::convert(PyObject* object) { return static_cast<RkMethod>(member_value<RK_METHOD>(object)); }

MultistepMethod MultistepMethodArg::convert(PyObject* object) {
    return static_cast<MultistepMethod>(member_value<MULTISTEP_METHOD>(object));
}

}  // namespace orvik::py
