"""A pure-Python rendering of Zorvik's offline analysis.

`Zorvik_Simulator`, `Zorvik_Percentage` and `Zorvik_Optimal_Base_Unit` written
the way a plain Python module would hold them: every helper and host module is
a global of this module, looked up when it is used, so a test can replace
`random`, `get_column`, `Zorvik_Simulator` or `Crandel` here exactly as it does
in `Zorvik`. The differential tests run it side by side with the native module
from the same seed, and the benchmark times it.
"""

import random
import random as _shared_random  # stays the real module when a test replaces `random`

Crandel = None  # the host module; a test or the benchmark puts one here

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


def get_winning_columns(col1, col2):
    column_map = {c: list(numbers) for c, numbers in COLUMNS.items()}
    numbers = []
    if col1 in column_map:
        numbers += column_map[col1]
    if col2 in column_map:
        numbers += column_map[col2]
    return sorted(numbers)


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


def from_seed(seed, call, *args):
    """`call(*args)` on a freshly seeded shared generator: (result, state after)."""
    _shared_random.seed(seed)
    result = call(*args)
    return result, _shared_random.getstate()
