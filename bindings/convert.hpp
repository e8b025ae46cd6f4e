// Conversions between the containers that the binding library fills from
// Python objects (std::map Equations) and the solver's containers. Both sides
// keep ids in ascending order; coefficients pass through `in` and `out`.
// Each conversion consumes its source Equation by Equation, so that the two
// forms of a system never both exist in full.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "core/equation.hpp"

namespace quillon::bind {

template <class PC> using PyEquation = std::map<Id, PC>;
template <class PC> using PySystem = std::vector<PyEquation<PC>>;
template <class PC> using PyBlock = std::pair<Id, PySystem<PC>>;
template <class PC> using PyPivotRow = std::pair<Id, PyEquation<PC>>;

template <class C, class PC, class In> Equation<C> eq_in(PyEquation<PC> &m, In &in)
{
    Equation<C> e;
    e.reserve(m.size());
    for (auto &[id, c] : m)
        e.emplace_back(id, in(std::move(c)));
    m.clear();
    return e;
}

template <class PC, class C, class Out> PyEquation<PC> eq_out(Equation<C> &e, Out &out)
{
    PyEquation<PC> m;
    for (auto &[id, c] : e)
        m.emplace_hint(m.end(), id, out(std::move(c)));
    e = Equation<C>();
    return m;
}

template <class C, class PC, class In> System<C> system_in(PySystem<PC> &s, In in)
{
    System<C> out;
    out.reserve(s.size());
    for (auto &m : s)
        out.push_back(eq_in<C>(m, in));
    return out;
}

template <class C, class PC, class In> std::vector<Block<C>> blocks_in(std::vector<PyBlock<PC>> &bs, In in)
{
    std::vector<Block<C>> out;
    out.reserve(bs.size());
    for (auto &[k, s] : bs)
        out.emplace_back(k, system_in<C>(s, in));
    return out;
}

template <class C, class PC, class In> std::vector<PivotRow<C>> rows_in(std::vector<PyPivotRow<PC>> &rs, In in)
{
    std::vector<PivotRow<C>> out;
    out.reserve(rs.size());
    for (auto &[k, m] : rs)
        out.emplace_back(k, eq_in<C>(m, in));
    return out;
}

template <class PC, class C, class Out> PySystem<PC> system_out(System<C> &s, Out out)
{
    PySystem<PC> r;
    r.reserve(s.size());
    for (auto &e : s)
        r.push_back(eq_out<PC>(e, out));
    return r;
}

template <class PC, class C, class Out> std::vector<PyBlock<PC>> blocks_out(std::vector<Block<C>> &bs, Out out)
{
    std::vector<PyBlock<PC>> r;
    r.reserve(bs.size());
    for (auto &[k, s] : bs)
        r.emplace_back(k, system_out<PC>(s, out));
    return r;
}

template <class PC, class C, class Out> std::vector<PyPivotRow<PC>> rows_out(std::vector<PivotRow<C>> &rs, Out out)
{
    std::vector<PyPivotRow<PC>> r;
    r.reserve(rs.size());
    for (auto &[k, e] : rs)
        r.emplace_back(k, eq_out<PC>(e, out));
    return r;
}

} // namespace quillon::bind
