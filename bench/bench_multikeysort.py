"""multikeysort on lists of dicts of 8 keys, against the fastest pure-Python
ways of getting the same order and against the work that cannot be avoided.

First by list size, 1,000 to 1,000,000 dicts (KESP_BENCH_ROWS="1000,10000"
picks sizes): one int column, the same in place, and a text column
descending with an int column.  Then three cases of 100,000 dicts whose
columns hold None too."""

import functools
import operator
import os
import random

from harness import Case, compare

from _kesp import multikeysort

rng = random.Random(42)
WORDS = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(3, 10)))
         for _ in range(5000)]


def make_row(i, rng, age_none=0.05):
    return {
        "a": rng.randrange(1_000_000),
        "name": None if rng.random() < 0.05 else rng.choice(WORDS),
        "age": None if rng.random() < age_none else rng.randrange(18, 90),
        "score": rng.random() * 100,
        "city": rng.choice(WORDS[:200]),
        "id": i,
        "active": rng.random() < 0.5,
        "tag": rng.choice(["x", "y", "z"]),
    }


def limit(items, columns):
    """The n x m lookups at C speed, plus sorted() of n machine ints."""
    getters = [operator.itemgetter(c.lstrip("-")) for c in columns]
    draw = random.Random(len(items))
    machine_ints = [draw.randrange(1_000_000) for _ in range(len(items))]

    def run():
        for g in getters:
            list(map(g, items))
        return sorted(machine_ints)

    return run


def py_ranks(rows):
    """['-name', 'age'] by ranks per column, then one sort of int tuples.  A
    descending column negates its rank; None ranks below every value, so
    descending puts it last."""
    names = [r.get("name") for r in rows]
    ages = [r.get("age") for r in rows]
    name_rank = {v: i + 1 for i, v in enumerate(sorted({v for v in names if v is not None}))}
    name_rank[None] = 0
    age_keys = [-1 if v is None else v for v in ages]
    keys = [(-name_rank[n], a) for n, a in zip(names, age_keys)]
    order = sorted(range(len(rows)), key=keys.__getitem__)
    return [rows[i] for i in order]


def py_two_pass(rows):
    """['-name', 'age'] by two stable sorts, the last column first; the rows
    without a name are set apart so that they can follow the others."""
    by_age = sorted(rows, key=lambda r: -1 if (a := r.get("age")) is None else a)
    named = [r for r in by_age if r.get("name") is not None]
    named.sort(key=operator.itemgetter("name"), reverse=True)
    named.extend(r for r in by_age if r.get("name") is None)
    return named


def py_two_pass_empty_for_none(rows):
    """The same with '' standing for None: faster, but only right for data
    without empty names, such as this."""
    out = sorted(rows, key=lambda r: -1 if (a := r.get("age")) is None else a)
    out.sort(key=lambda r: r.get("name") or "", reverse=True)
    return out


def py_cmp(rows):
    def cmp(x, y):
        a, b = x.get("name"), y.get("name")
        if a != b:
            if a is None:
                return 1
            if b is None:
                return -1
            return -1 if a > b else 1
        a, b = x.get("age"), y.get("age")
        if a != b:
            if a is None:
                return -1
            if b is None:
                return 1
            return -1 if a < b else 1
        return 0

    return sorted(rows, key=functools.cmp_to_key(cmp))


def at_least(factor):
    return lambda ratio: ratio >= factor


# 1. By list size ------------------------------------------------------------
#
# 'age' holds ints 18 to 89 and no None, so that sorted() can take it as it is.

SIZES = [int(s) for s in os.environ.get("KESP_BENCH_ROWS", "1000,10000,100000,1000000").split(",")]
SPEED_GOALS = {1_000: 1.2, 10_000: 2.5, 100_000: 2.5, 1_000_000: 2}
TWO_COLUMN_GOALS = {100_000: 3, 1_000_000: 3}
get_age = operator.itemgetter("age")

if __name__ == "__main__":
    for n in SIZES:
        draw = random.Random(n)
        rows = [make_row(i, draw, age_none=0) for i in range(n)]
        rows_text = f"{n:,} dicts of 8 keys"
        fault_goals = [("sorted(key=itemgetter('age'))", 1.5)] if n >= 100_000 else []

        assert multikeysort(rows, ["age"]) == sorted(rows, key=get_age)
        goal = SPEED_GOALS.get(n)
        compare(
            f"one int column ['age'], {rows_text}",
            [
                Case("_kesp.multikeysort", lambda: multikeysort(rows, ["age"])),
                Case("sorted(key=itemgetter('age'))", lambda: sorted(rows, key=get_age)),
                Case("limit: lookups + sorted(ints)", limit(rows, ["age"])),
            ],
            goals=[("sorted(key=itemgetter('age'))", at_least(goal),
                    f"at least {goal}x faster than sorted()")] if goal else [],
            fault_goals=fault_goals,
        )

        # Each call first puts the rows back in their first order, by a slice
        # assignment into the same list; that alone is timed too.
        work = list(rows)

        def ours_in_place():
            work[:] = rows
            multikeysort(work, ["age"], True)

        def list_sort():
            work[:] = rows
            work.sort(key=get_age)

        def restore():
            work[:] = rows

        compare(
            f"in place by ['age'], {rows_text}, each call after work[:] = rows",
            [
                Case("_kesp.multikeysort(work, ['age'], True)", ours_in_place),
                Case("work.sort(key=itemgetter('age'))", list_sort),
                Case("limit: work[:] = rows alone", restore),
            ],
            goals=[("work.sort(key=itemgetter('age'))", at_least(2),
                    "at least 2x faster than list.sort()")] if n == 100_000 else [],
        )

        columns = ["-name", "age"]
        assert multikeysort(rows, columns) == py_two_pass(rows) == py_ranks(rows)
        goal = TWO_COLUMN_GOALS.get(n)
        compare(
            f"['-name', 'age'], 5% of names None, {rows_text}",
            [
                Case("_kesp.multikeysort", lambda: multikeysort(rows, columns)),
                Case("pure Python: two stable sorts", lambda: py_two_pass(rows)),
                Case("pure Python: ranks + sort of int tuples", lambda: py_ranks(rows)),
                Case("limit: lookups + sorted(ints)", limit(rows, columns)),
            ],
            goals=[("pure Python: two stable sorts", at_least(goal),
                    f"at least {goal}x faster than two stable sorts")] if goal else [],
        )
        del rows, work


    # 2. 100,000 dicts whose 'name' and 'age' hold 5% None -------------------------

    N = 100_000
    items = [make_row(i, rng) for i in range(N)]

    get_a = operator.itemgetter("a")
    assert multikeysort(items, ["a"]) == sorted(items, key=get_a)
    compare(
        "one int column ['a'], 100,000 dicts of 8 keys",
        [
            Case("_kesp.multikeysort", lambda: multikeysort(items, ["a"])),
            Case("sorted(key=itemgetter('a'))", lambda: sorted(items, key=get_a)),
            Case("limit: lookups + sorted(ints)", limit(items, ["a"])),
        ],
        goals=[
            ("sorted(key=itemgetter('a'))", at_least(1.5), "at least 1.5x faster than sorted()"),
            ("limit: lookups + sorted(ints)", at_least(0.5), "within 2x of the limit"),
        ],
    )

    columns = ["-name", "age"]
    expected = multikeysort(items, columns)
    assert py_ranks(items) == expected
    assert py_two_pass(items) == expected
    assert py_two_pass_empty_for_none(items) == expected
    assert py_cmp(items) == expected
    compare(
        "['-name', 'age'] with 5% None, 100,000 dicts of 8 keys",
        [
            Case("_kesp.multikeysort", lambda: multikeysort(items, columns)),
            Case("pure Python: ranks + sort of int tuples", lambda: py_ranks(items)),
            Case("pure Python: two stable sorts", lambda: py_two_pass(items)),
            Case("pure Python: two sorts, '' for None (this data)", lambda: py_two_pass_empty_for_none(items)),
            Case("pure Python: cmp_to_key comparator", lambda: py_cmp(items)),
            Case("limit: lookups + sorted(ints)", limit(items, columns)),
        ],
        goals=[
            ("pure Python: ranks + sort of int tuples", at_least(5),
             "at least 5x faster than pure Python (ranks)"),
            ("pure Python: two stable sorts", at_least(5),
             "at least 5x faster than pure Python (two sorts)"),
            ("limit: lookups + sorted(ints)", at_least(0.5), "within 2x of the limit"),
        ],
    )

    # Already sorted input: one run, n - 1 comparisons.
    presorted = multikeysort(items, ["a"])
    compare(
        "already sorted by ['a'], 100,000 dicts of 8 keys",
        [
            Case("_kesp.multikeysort", lambda: multikeysort(presorted, ["a"])),
            Case("sorted(key=itemgetter('a'))", lambda: sorted(presorted, key=get_a)),
            Case("limit: lookups + sorted(ints)", limit(items, ["a"])),
        ],
    )
