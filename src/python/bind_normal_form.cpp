// Python entry points of the polynomial tools and the CR3BP Hamiltonian expansion. They keep the
// interpreter lock: each call is short and works on what it has just converted.
#include "core/normal_form/center_manifold.hpp"
#include "core/normal_form/cr3bp_hamiltonian.hpp"
#include "core/normal_form/lie_transform.hpp"
#include "core/normal_form/qf_projection.hpp"
#include "core/normal_form/series_tools.hpp"
#include "core/support/format.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/registry.hpp"

namespace orvik::py {

namespace {

// The flat coefficient layout interleaves real and imaginary parts. With series_len = 1, term k's
// value sits at indices 2k and 2k+1.
constexpr const char* POISSON_DOC =
    "6-DOF 辛 Poisson 括号 ``{poly1, poly2}`` （标量或时间序列、实/复）。\n"
    "\n"
    "系数编码：``coefs_flat`` 为 ``n * series_len * 2`` 的交错 ``(re, im)`` ；\n"
    "``series_len=1`` 表示标量。";

// This entry point and polylist_simplify_py take identical arguments. Per their help texts, they
// differ only in the zero test: per-component modulus here, mean modulus there.
constexpr const char* SIMPLIFY_DOC =
    "标量系数 simplify：合并同幂次，剔除模长 ≤ eps 的项（``|coef| ≤ eps``）。\n"
    "\n"
    "与 Python ``poly_simplify`` 数值路径一致；``series_len`` 通常为 1，\n"
    "但接口允许序列（按任一分量模阈值，同 ``_is_zero`` ）。";

constexpr const char* POLYLIST_SIMPLIFY_DOC =
    "时间序列 simplify：合并同幂次，剔除 ``mean(|coef|) ≤ eps`` 的项。\n"
    "\n"
    "与 Python ``polylist_simplify`` 一致。";

constexpr const char* KEYS_BY_ORDER_DOC = "按总阶数分组返回幂次键（每组内排序）。";

// trim_degree_py passes max_degree through as a signed integer.
constexpr const char* TRIM_DEGREE_DOC = "截断总阶数大于 ``max_degree`` 的项；空结果退回零多项式。";

// The recurrence can be traced for n = 2: Q_2 = (3/2)·x·Q_1 − (1/2)·ρ²·Q_0 = 1.5x² − 0.5(x² + y² +
// z²).
constexpr const char* HAMILTONIAN_DOC =
    "构造共线平动点附近的 CR3BP 哈密顿量，势能按 c_n·ρⁿ·P_n(x/ρ) 展开。\n"
    "\n"
    "H = ½(px² + py² + pz²) + y·px − x·py − Σ_{n=2}^{max_degree} c_n·Q_n(x, y, z)，\n"
    "c_n = (−1)ⁿ/γ³·[μ + (1 − μ)·ρ_eⁿ⁺¹]，Q_n = ρⁿ·P_n(x/ρ)，ρ² = x² + y² + z²；\n"
    "Q_0 = 1，Q_1 = x，Q_n = ((2n−1)/n)·x·Q_{n−1} − ((n−1)/n)·ρ²·Q_{n−2}。\n"
    "全部为数值计算（Legendre 递推），不做符号运算；模长 ≤ 1e-15 的项不输出。\n"
    "这是 L2 的形式（ρ_e = γ/(1+γ)，坐标以 γ 为单位）；L1 的奇次系数不是这种形式。\n"
    "\n"
    "**参数**\n"
    "\n"
    "- ``mu``：质量比 μ\n"
    "- ``gamma``：共线平动点的 γ（γ = 0 时势能系数为无穷大）\n"
    "- ``rho_e_ratio``：γ/(1+γ)\n"
    "- ``max_degree``：截断阶数（≥2，上限 256）\n"
    "\n"
    "**返回**\n"
    "\n"
    "``(pows, coefs)``：(K, 6) 幂次（x, y, z, px, py, pz，升序）与 (K,) 实系数，含动能项与科里奥利项。";

// Worked case from the substitution rule: with every B equal to the identity, X = Y. Each of the M
// rows of out_coefs then reproduces the input coefficients on the sorted powers.
constexpr const char* PROJECT_QF_DOC =
    "H → QF 投影：对每个采样时刻把单项式代换 X = B·Y 展开（B 为 6×6 实矩阵）。\n"
    "\n"
    "Args:\n"
    "    pows: (N_in, 6) 输入幂次（x, y, z, px, py, pz）\n"
    "    coefs: (N_in,) 实系数\n"
    "    b_seq: (M, 36) 各时刻的 B，行优先，X_j = Σ_k B[j][k]·Y_k\n"
    "\n"
    "Returns:\n"
    "    (out_pows, out_coefs)：out_pows 为 (K, 6) 升序 Y 幂次，out_coefs 为 (M, K)，\n"
    "    某时刻未产生的幂次系数为 0.0。多列展开的幂次须在 0..62 之间。";

// Help text for center_manifold_reduce_py. The step names and argument shapes it lists are
// forwarded unchanged to center_manifold_reduce.
constexpr const char* CM_REDUCE_DOC =
    "时间周期中心流形约化：H = H2 + 高阶项（系数为 tlist 上的采样序列），\n"
    "按 steps 依次做 \"invariant\"（消去 q1、p1 幂次不等的项）或 \"center\"（消去三对幂次不全相等的项）。\n"
    "\n"
    "每步在复坐标中逐阶（3..max_order）求解同调方程：近常数系数取闭式解，否则在频域求解，\n"
    "序列先做镜像延拓（对周期数据并不精确，两端会引入小的误差）；再以 W 的 Lie 级数变换 H。\n"
    "建议每次调用只做一步约化：同阶的 W 在逆变换中按列表顺序施加。\n"
    "\n"
    "Args:\n"
    "    tlist: N 个等距采样时刻\n"
    "    lam, wp, wv: 双曲指数、平面与垂直中心频率\n"
    "    max_order: 截断阶数（1..256）\n"
    "    steps: \"invariant\" / \"center\" 的列表\n"
    "    higher_pows: (n, 6) 非负幂次；higher_coefs: 每项 1 个或 N 个实系数\n"
    "\n"
    "Returns:\n"
    "    (w_entries, h_pows, h_coefs, pre_coupling, steps_done)：w_entries 为\n"
    "    (step, order, pow, re, im) 的列表（复坐标下的 W），h_pows / h_coefs 为约化后的实哈密顿量\n"
    "    （项顺序不定），pre_coupling 为输入中双曲-中心耦合项系数的最大模。";

// Help text for qf_to_cm_py. The defaults it quotes are the values lie_point_transform uses when
// rtol or atol is None.
constexpr const char* QF_TO_CM_DOC =
    "quasi-Floquet → 中心流形（高阶 Lie 级数，12 实维 DOP853）。\n"
    "\n"
    "Args:\n"
    "    x_qf: 长度 6 的实 QF 状态\n"
    "    w_series: ``[(order, exps, coefs_re, coefs_im), ...]``\n"
    "    rtol / atol: ODE 容差（默认与 Python 一致 1e-11 / 1e-13）";

constexpr const char* CM_TO_QF_DOC = "中心流形 → quasi-Floquet（高阶 Lie 级数反向）。";

using Rows = List<List<I64>>;
using Floats = List<Float>;

// Shared by the four polynomial tools. A failed result becomes ValueError. A successful one is
// returned as the 3-tuple (pows, coefs_flat, series_len), so callers always get series_len back.
PyObject* poly_result(const Result<FlatPoly>& poly) {
    if (!poly) raise(PyExc_ValueError, poly.error());
    return to_py(std::tie(poly->pows, poly->coefs_flat, poly->series_len));
}

// Both operands share the single series_len argument; they are not given separate lengths.
PyObject* poly_poisson_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [pows1, coefs1, pows2, coefs2, series_len] =
            extract<Rows, Floats, Rows, Floats, U64>(signature_of("poly_poisson_py"), args, nargs, kwnames);
        return poly_result(poisson_bracket(pows1, coefs1, pows2, coefs2, series_len));
    });
}

// Same argument shapes as polylist_simplify_py; only the core function called differs.
PyObject* poly_simplify_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [pows, coefs, series_len, eps] =
            extract<Rows, Floats, U64, Float>(signature_of("poly_simplify_py"), args, nargs, kwnames);
        return poly_result(poly_simplify(pows, coefs, series_len, eps));
    });
}

PyObject* polylist_simplify_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [pows, coefs, series_len, eps] =
            extract<Rows, Floats, U64, Float>(signature_of("polylist_simplify_py"), args, nargs, kwnames);
        return poly_result(polylist_simplify(pows, coefs, series_len, eps));
    });
}

// Takes only powers. The result is the list of groups that keys_by_order returns, and an error
// string becomes ValueError.
PyObject* keys_by_order_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [pows] = extract<Rows>(signature_of("keys_by_order_py"), args, nargs, kwnames);
        auto groups = keys_by_order(pows);
        if (!groups) raise(PyExc_ValueError, groups.error());
        return to_py(*groups);
    });
}

PyObject* trim_degree_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [pows, coefs, series_len, max_degree] =
            extract<Rows, Floats, U64, I64>(signature_of("trim_degree_py"), args, nargs, kwnames);
        return poly_result(trim_degree(pows, coefs, series_len, max_degree));
    });
}

// Returns only (pows, coefs): the expansion has real scalar coefficients, so there is no
// series_len.
PyObject* build_cr3bp_hamiltonian_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [mu, gamma, rho_e_ratio, max_degree] =
            extract<Float, Float, Float, I64>(signature_of("build_cr3bp_hamiltonian_py"), args, nargs, kwnames);
        auto h = build_cr3bp_hamiltonian(mu, gamma, rho_e_ratio, max_degree);
        if (!h) raise(PyExc_ValueError, h.error());
        return to_py(std::tie(h->pows, h->coefs));
    });
}

// b_seq holds one flattened matrix per sample time. out_coefs gets one row per entry of b_seq.
PyObject* project_hamiltonian_qf_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [pows, coefs, b_seq] =
            extract<Rows, Floats, List<Floats>>(signature_of("project_hamiltonian_qf_py"), args, nargs, kwnames);
        auto projected = project_hamiltonian_qf(pows, coefs, b_seq);
        if (!projected) raise(PyExc_ValueError, projected.error());
        return to_py(std::tie(projected->out_pows, projected->out_coefs));
    });
}

PyObject* center_manifold_reduce_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [tlist, lam, wp, wv, max_order, steps, higher_pows, higher_coefs] =
            extract<Floats, Float, Float, Float, I64, List<Str>, Rows, List<Floats>>(
                signature_of("center_manifold_reduce_py"), args, nargs, kwnames);
        auto reduced = center_manifold_reduce(tlist, lam, wp, wv, max_order, steps, higher_pows, higher_coefs);
        if (!reduced) raise(PyExc_ValueError, reduced.error());
        // The tuples hold references into reduced->w_entries. They stay valid only while reduced
        // is alive, which covers the to_py call below.
        std::vector<std::tuple<const std::string&, std::int64_t, const PowerKey&, const std::vector<double>&,
                               const std::vector<double>&>>
            entries;
        entries.reserve(reduced->w_entries.size());
        // The field order (step, order, pow, re, im) is the order the help text documents for
        // w_entries.
        for (const WEntry& e : reduced->w_entries) entries.emplace_back(e.step, e.order, e.pow, e.re, e.im);
        // Five-tuple in the documented order; steps_done comes back from the core function as is.
        return to_py(std::tie(entries, reduced->h_pows, reduced->h_coefs, reduced->pre_coupling,
                              reduced->steps_done));
    });
}

using WSeriesArg = List<StrictTuple<I64, Rows, Floats, Floats>>;

// Both directions: validation, C·x, the flows, R·z'; `what` names the direction in RuntimeErrors.
PyObject* lie_point_transform(const char* name, bool forward, const char* what, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
    // Not noexcept: it is always called inside guarded by the two wrappers below, which turn
    // raised errors into Python exceptions.
    auto [x, w_series, rtol_arg, atol_arg] =
        extract<Floats, WSeriesArg, Optional<Float>, Optional<Float>>(signature_of(name), args, nargs, kwnames);
    // None for either tolerance means the fixed defaults 1e-11 and 1e-13.
    const double rtol = rtol_arg.value_or(1e-11), atol = atol_arg.value_or(1e-13);
    // The negated comparisons reject NaN as well as zero and negative values.
    if (!(rtol > 0) || !(atol > 0)) raise(PyExc_ValueError, "rtol 与 atol 必须为正");
    std::vector<WSeriesInput> inputs;
    inputs.reserve(w_series.size());
    // Binding by reference lets exps, re and im be moved out of the extracted list; w_series is
    // not read again.
    for (auto& [order, exps, re, im] : w_series)
        inputs.push_back({order, std::move(exps), std::move(re), std::move(im)});
    // Series parse errors are ValueError. Everything after this point is reported as RuntimeError
    // prefixed by `what`, including a wrong state length, which is checked only after the series
    // parses.
    auto entries = parse_w_series(inputs);
    if (!entries) raise(PyExc_ValueError, entries.error());
    // Fills the {} in the direction template with the inner message. For example, a 5-element x in
    // qf_to_cm_py raises RuntimeError "QF→CM Lie 级数积分失败：状态须为 6 维，得到 5".
    auto runtime_error = [what](const std::string& inner) { raise(PyExc_RuntimeError, fill(what, {inner})); };
    if (x.size() != 6) runtime_error(fill("状态须为 6 维，得到 {}", {std::to_string(x.size())}));
    Complex6 real_state;
    for (int m = 0; m < 6; ++m) real_state[m] = x[m];
    // The real state is mapped through COMPLEXIFY_MATRIX, and the Lie flows run on the complex
    // vector z.
    const Complex6 z = complex_mat6_apply(COMPLEXIFY_MATRIX, real_state);
    std::vector<LieSeries> series;
    // The series keep the order of the parsed entries, and lie_transform receives them in that
    // order.
    for (const WSeriesEntry& entry : *entries) {
        auto terms = w_series_entry_terms(entry);
        if (!terms) runtime_error(terms.error());
        series.push_back(std::move(*terms));
    }
    // forward is true for QF→CM and false for CM→QF; tolerances are passed through unchanged.
    auto moved = lie_transform(z, series, forward, rtol, atol);
    if (!moved) runtime_error(moved.error());
    // After REALIFY_MATRIX only the real part of each component is returned, so any imaginary
    // residue is dropped.
    const Complex6 back = complex_mat6_apply(REALIFY_MATRIX, *moved);
    std::vector<double> out(6);
    for (int m = 0; m < 6; ++m) out[m] = back[m].real();
    return to_py(out);
}

// Differs from cm_to_qf_py only in the signature name, the direction flag and the error prefix.
PyObject* qf_to_cm_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded(
        [&] { return lie_point_transform("qf_to_cm_py", true, "QF→CM Lie 级数积分失败：{}", args, nargs, kwnames); });
}

PyObject* cm_to_qf_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded(
        [&] { return lie_point_transform("cm_to_qf_py", false, "CM→QF Lie 级数积分失败：{}", args, nargs, kwnames); });
}

// Static-initialization registration. The && chain stops at the first registration that returns
// false, so later functions are skipped.
const bool registered =
    register_function("build_cr3bp_hamiltonian_py", &build_cr3bp_hamiltonian_py, HAMILTONIAN_DOC) &&
    register_function("poly_poisson_py", &poly_poisson_py, POISSON_DOC) &&
    register_function("poly_simplify_py", &poly_simplify_py, SIMPLIFY_DOC) &&
    register_function("polylist_simplify_py", &polylist_simplify_py, POLYLIST_SIMPLIFY_DOC) &&
    register_function("keys_by_order_py", &keys_by_order_py, KEYS_BY_ORDER_DOC) &&
    register_function("trim_degree_py", &trim_degree_py, TRIM_DEGREE_DOC) &&
    register_function("project_hamiltonian_qf_py", &project_hamiltonian_qf_py, PROJECT_QF_DOC) &&
    register_function("center_manifold_reduce_py", &center_manifold_reduce_py, CM_REDUCE_DOC) &&
    register_function("qf_to_cm_py", &qf_to_cm_py, QF_TO_CM_DOC) &&
    register_function("cm_to_qf_py", &cm_to_qf_py, CM_TO_QF_DOC);

}  // namespace

}  // namespace orvik::py
