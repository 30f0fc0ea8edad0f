"""A pure-Python rendering of Zorvik's rule functions, table scan and offline
analysis (and, from session_model.py, its live session).

The rule functions, `place_bet_on`, `scan_n_numbers`, `Zorvik_Simulator`,
`Zorvik_Percentage` and `Zorvik_Optimal_Base_Unit` written the way a plain
Python module would hold them: every helper and host module is a global of
this module, looked up when it is used, so a test can replace `random`, `time`,
`get_column`, `Zorvik_Simulator` or `Crandel` here exactly as it does in
`Zorvik`. The differential tests run it side by side with the native module
from the same seed (the hostile tests also on the same odd values and hosts),
and the benchmark times it.
"""

import operator
import random
import random as _shared_random  # stays the real module when a test replaces `random`
import time
from datetime import datetime

from page_model import with_code_after_first_match

Crandel = None  # the host module; a test or the benchmark puts one here
Live_Graph = None  # the live window's module, likewise

RED_NUMBERS = (1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36)
BLACK_NUMBERS = (2, 4, 6, 8, 10, 11, 13, 15, 17, 20, 22, 24, 26, 28, 29, 31, 33, 35)

COLUMNS = {
    1: [1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34],
    2: [2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35],
    3: [3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36],
}


def get_column(result):
    for column in (1, 2, 3):
        for number in COLUMNS[column]:
            if result == number:
                return column
    return 0


def check_even_bet_loss(results):
    red_numbers = set(RED_NUMBERS)
    black_numbers = set(BLACK_NUMBERS)

    def is_red(n):
        return n in red_numbers

    def is_black(n):
        return n in black_numbers

    def is_even(n):
        return n % 2 == 0 and n != 0

    def is_odd(n):
        return n % 2 == 1

    def is_high(n):
        return 19 <= n <= 36

    def is_low(n):
        return 1 <= n <= 18

    bet_checks = {"red": is_red, "black": is_black, "even": is_even, "odd": is_odd,
                  "high": is_high, "low": is_low}
    losing_bets = []
    latest = results[:3]
    for option, wins in bet_checks.items():
        for n in latest:
            if n == 0:
                continue
            if wins(n):
                break
        else:
            losing_bets.append(option)
    return losing_bets


def get_winning_even(option):
    all_numbers = set(range(1, 37))
    if option == "red":
        return sorted(RED_NUMBERS)
    if option == "black":
        return sorted(BLACK_NUMBERS)
    if option == "even":
        return sorted(n for n in all_numbers if n % 2 == 0)
    if option == "odd":
        return sorted(n for n in all_numbers if n % 2 == 1)
    if option == "high":
        return list(range(19, 37))
    if option == "low":
        return list(range(1, 19))
    return []


def get_opposite_columns(results):
    column_map = {n: c for c, numbers in COLUMNS.items() for n in numbers}
    for result in results:
        if result == 0:
            continue
        column = column_map.get(result)
        if column is None:
            break
        return [c for c in (1, 2, 3) if c != column]
    return random.sample([1, 2, 3], 2)


def get_winning_columns(col1, col2):
    column_map = {c: list(numbers) for c, numbers in COLUMNS.items()}
    numbers = []
    if col1 in column_map:
        numbers += column_map[col1]
    if col2 in column_map:
        numbers += column_map[col2]
    return sorted(numbers)


BET_FIELDS = {"red": "click_on_red", "black": "click_on_black", "even": "click_on_even",
              "odd": "click_on_odd", "high": "click_on_second_half", "low": "click_on_first_half"}


def place_bet_on(casino, table, option):
    for name, operation in BET_FIELDS.items():
        if option == name:
            getattr(Crandel, operation)(casino, table)
            return None
    return None


def scan_n_numbers(casino, table, currency, balance, initial_balance, results, scan,
                   last_option, version, just_start):
    Crandel.save_last_results(casino, table)
    while True:
        Crandel.can_I_bet(casino, table)
        difference = Crandel.is_there_a_difference(casino, table)
        if casino == "Stake_us" and difference:
            Crandel.save_last_results(casino, table)
        if just_start == True and casino != "Stake_us":  # noqa: E712 (1 counts as True)
            for i in (1, 2, 3):
                value = Crandel.result_check(casino, table, i)  # read, then appended
                results.append(value)
            just_start = False
        elif casino == "Stake_us" and just_start == True:  # noqa: E712
            results = [Crandel.result_check(casino, table, 1)] + results
            just_start = False
        elif (casino == "Stake_us" and just_start != True  # noqa: E712
              and difference and scan == False):  # noqa: E712
            results = [Crandel.result_check(casino, table, 1)] + results
        elif casino != "Stake_us" and just_start != True and scan == False:  # noqa: E712
            results = [Crandel.result_check(casino, table, 1)] + results
        scan = False
        options = check_even_bet_loss(results)
        if last_option in options:
            options.remove(last_option)
        if options:
            return (options[0], results)
        if casino != "Stake_us":
            base_units_available = Crandel.get_base_units(casino, table, currency)
            Crandel.click_at_base_unit(casino, table, currency, min(base_units_available),
                                       balance, initial_balance, version)
            Crandel.click_on_black(casino, table)
            time.sleep(0.1)
            Crandel.click_at_undo(casino, table, balance, initial_balance)
        Crandel.bet_time_closed(casino, table)


def Zorvik_Simulator(base_unit, initial_balance, goal, max_loss):
    initial_balance = round(initial_balance, 2)
    last_balance = initial_balance
    balance = initial_balance
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    bet_amount = round(base_unit, 2)
    bet_type = "even bet"
    winning_even = list(range(1, 19))
    lost_on_even = 0
    column_1 = 1
    column_2 = 2
    winning_columns = None
    unit_checked = False

    while (balance >= (initial_balance - max_loss) + round(bet_amount, 2)
           and balance < initial_balance + goal):
        # A unit of 0.00 or less never moves the balance toward a bound (and a
        # negative one would "win" by losing): such a run is lost at once.
        if not unit_checked:
            if not round(base_unit, 2) > 0:
                return "no"
            unit_checked = True

        balance = balance - round(bet_amount, 2)
        balance = round(balance, 2)
        result = random.randint(0, 36)
        stake = bet_amount

        if bet_type == "even bet":
            if result in winning_even:
                balance = balance + round(2 * stake, 2)
                balance = round(balance, 2)
                if balance >= round(last_balance, 2):
                    last_balance = round(balance, 2)
                    bet_type = "even bet"
                    lost_on_even = 0
                    bet_amount = round(base_unit, 2)
                else:
                    bet_type = "simple columns"
                    bet_amount = round(2 * stake, 2)
                    winning_columns = get_winning_columns(column_1, column_2)
            else:
                lost_on_even += 1
                bet_amount = round((lost_on_even + 1) * base_unit, 2)
        elif bet_type == "simple columns":
            if result in winning_columns:
                balance = balance + round((3 * stake) / 2, 2)
                balance = round(balance, 2)
                bet_type = "double columns"
                bet_amount = round((3 * stake) / 2, 2)
                if get_column(result) == column_2:
                    column_1, column_2 = column_2, column_1
            else:
                bet_type = "even bet"
                lost_on_even += 1
                bet_amount = round((lost_on_even + 1) * base_unit, 2)
        else:  # "double columns"
            if result in winning_columns:
                if get_column(result) == column_1:
                    balance = balance + round(3 * ((2 * stake) / 3), 2)
                    balance = round(balance, 2)
                    bet_type = "even bet"
                    lost_on_even = 0
                    bet_amount = round(base_unit, 2)
                elif get_column(result) == column_2:
                    balance = balance + round(3 * (stake / 3), 2)
                    balance = round(balance, 2)
            else:
                bet_type = "even bet"
                lost_on_even += 1
                bet_amount = round((lost_on_even + 1) * base_unit, 2)

    if balance >= initial_balance + goal:
        return "yes"
    return "no"


def Zorvik_Percentage(base_unit, initial_balance, goal, max_loss, username, already_checked):
    if not already_checked:
        print("Please wait while calculating the probability ...")
    result = 0
    repetition = 1000
    for _ in range(repetition):
        result += bool(Zorvik_Simulator(base_unit, initial_balance, goal, max_loss) == "yes")
    return round(result * 100 / repetition, 2)


def Zorvik_Optimal_Base_Unit(casino, table, currency, initial_balance, goal, max_loss, username):
    print("Please wait while calculating the optimal base unit ...")
    percentages = []
    base_units = Crandel.get_base_units(casino, table, currency)
    for base_unit in base_units:
        if base_unit <= goal and base_unit <= initial_balance and base_unit <= max_loss:
            percentages.append(
                Zorvik_Percentage(base_unit, initial_balance, goal, max_loss, username, True))
        else:
            percentages.append(0.0)
    max_percentage = max(percentages)
    index = percentages.index(max_percentage)
    return (base_units[index], max_percentage)


def add_code_after_line(file_path, code_to_add, target_line):
    """The installer's function: `code_to_add` after the first line of the
    file that holds `target_line`, reported by one printed line."""
    try:
        with open(file_path, "r") as file:
            lines = file.readlines()
        output, found = with_code_after_first_match(lines, code_to_add, target_line)
        if not found:
            print(f"Target line '{target_line}' not found in file. Code not added.")
            return None
        with open(file_path, "w") as file:
            file.writelines(output)
    except Exception as e:
        print(f"An error occurred: {e}")
    return None


# The exact engine's entry (zorvik_host._exact.solve): what it does with its
# arguments before it solves, as Python code would.

SETTING_LIMIT = 2.0 ** 35  # settings within this magnitude are exact in whole cents


def real_number(x):
    """`x` converted the way the interpreter converts an argument that must be
    a real number (a float, or what has __float__ or __index__)."""
    if isinstance(x, float):
        return float.__float__(x)
    convert = getattr(type(x), "__float__", None)
    if convert is None:
        if getattr(type(x), "__index__", None) is None:
            raise TypeError(f"must be real number, not {type(x).__name__}")
        return float(operator.index(x))
    value = convert(x)
    if not isinstance(value, float):
        raise TypeError(f"{type(x).__name__}.__float__ returned non-float "
                        f"(type {type(value).__name__})")
    return float.__float__(value)


def whole_number(x):
    """`x` converted the way the interpreter converts an argument that must be
    an integer of 64 bits (an int, or what has __index__)."""
    n = operator.index(x)
    if not -2**63 <= n < 2**63:
        raise OverflowError("int too big to convert")
    return n


def exact_solve_settings(base_unit, balance, goal, max_loss, table_limit, max_states, tolerance,
                         bets_tolerance, bets_work_limit, memory_budget, progress, threads):
    """The plain values the exact engine solves with, or the exception its
    entry raises: each argument converted in order, then the checks."""
    settings = [real_number(x) for x in (base_unit, balance, goal, max_loss)]
    limit = None if table_limit is None else real_number(table_limit)
    states = whole_number(max_states)
    tolerances = [real_number(x) for x in (tolerance, bets_tolerance, bets_work_limit,
                                           memory_budget)]
    workers = whole_number(threads)
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable or None")
    if not all(abs(x) <= SETTING_LIMIT for x in settings):
        raise ValueError("setting beyond the range of exact cents")
    tolerance, bets_tolerance, bets_work_limit, memory_budget = tolerances
    if not (tolerance > 0 and bets_tolerance >= 0 and bets_work_limit >= 0
            and memory_budget > 0 and 1 <= states <= 2147483646 and 0 <= workers <= 1024):
        raise ValueError("tolerances, max_states or threads out of range")
    return (*settings, limit, states, *tolerances, progress, workers)


def from_seed(seed, call, *args):
    """`call(*args)` on a freshly seeded shared generator: (result, state after)."""
    _shared_random.seed(seed)
    result = call(*args)
    return result, _shared_random.getstate()


from session_model import Zorvik_Strategy  # noqa: E402,F401 (a function of this module)
