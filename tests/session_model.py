"""A pure-Python rendering of Zorvik's live session and the rule functions it calls.

`Zorvik_Strategy`, `scan_n_numbers`, `check_even_bet_loss`, `get_winning_even`,
`get_opposite_columns` and `place_bet_on`, written the way a plain Python module
would hold them: the host modules, the clock, the date class and every rule
function are globals of this module, looked up when they are used, so a test
puts the same recording host, window module and virtual clock here as in
`Zorvik` and compares the two traces call for call.

The session keeps the house's three choices (see the README's live-session
section): a pass that finds the table closed lays, takes and settles nothing;
a table closed on the first pass delays the first scan; a base unit that
rounds to 0.00 or below is refused before the host is touched.
"""

import os
import random

from python_model import COLUMNS, get_column, get_winning_columns

Crandel = None     # the host's automation module; a test puts one here
Live_Graph = None  # the host's live window module
time = None        # anything with time() and sleep(seconds)
datetime = None    # anything with now() -> a datetime

BUILT_IN_SENDER = "support@zorvik.example"

RED = [1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36]
BLACK = [2, 4, 6, 8, 10, 11, 13, 15, 17, 20, 22, 24, 26, 28, 29, 31, 33, 35]
FIELDS = {"red": "click_on_red", "black": "click_on_black", "even": "click_on_even",
          "odd": "click_on_odd", "high": "click_on_second_half", "low": "click_on_first_half"}
STAKE_US = "Stake_us"
NAME = "Zorvik"

__all__ = ["Zorvik_Strategy", "scan_n_numbers", "check_even_bet_loss", "get_winning_even",
           "get_opposite_columns", "place_bet_on", "get_column", "get_winning_columns"]


# --- the rule functions -----------------------------------------------------------------

def check_even_bet_loss(results):
    red_numbers, black_numbers = set(RED), set(BLACK)
    bet_checks = {
        "red": lambda n: n in red_numbers,
        "black": lambda n: n in black_numbers,
        "even": lambda n: n % 2 == 0 and n != 0,
        "odd": lambda n: n % 2 == 1,
        "high": lambda n: 19 <= n <= 36,
        "low": lambda n: 1 <= n <= 18,
    }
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
    for name, numbers in (("red", RED), ("black", BLACK),
                          ("even", [n for n in all_numbers if n % 2 == 0]),
                          ("odd", [n for n in all_numbers if n % 2 == 1]),
                          ("high", range(19, 37)), ("low", range(1, 19))):
        if option == name:
            return sorted(numbers)
    return []


def get_opposite_columns(results):
    column_map = {n: column for column, numbers in COLUMNS.items() for n in numbers}
    for result in results:
        if result == 0:
            continue
        if result in column_map:
            return [c for c in (1, 2, 3) if c != column_map[result]]
        break
    return random.sample([1, 2, 3], 2)


def place_bet_on(casino, table, option):
    for name, operation in FIELDS.items():
        if option == name:
            getattr(Crandel, operation)(casino, table)
            return None
    return None


def scan_n_numbers(casino, table, currency, balance, initial_balance, results, scan, last_option,
                   version, just_start):
    stake_us = casino == STAKE_US
    Crandel.save_last_results(casino, table)
    while True:
        Crandel.can_I_bet(casino, table)
        difference = Crandel.is_there_a_difference(casino, table)
        if stake_us and difference:
            Crandel.save_last_results(casino, table)
        if just_start == True and not stake_us:  # noqa: E712  (1 counts as set too)
            for i in (1, 2, 3):
                results.append(Crandel.result_check(casino, table, i))
            just_start = False
        elif stake_us and just_start == True:  # noqa: E712
            results = [Crandel.result_check(casino, table, 1)] + results
            just_start = False
        elif (not stake_us or difference) and scan == False:  # noqa: E712
            results = [Crandel.result_check(casino, table, 1)] + results
        scan = False
        options = check_even_bet_loss(results)
        if last_option in options:
            options.remove(last_option)
        if options:
            return options[0], results
        if not stake_us:
            base_units_available = Crandel.get_base_units(casino, table, currency)
            Crandel.click_at_base_unit(casino, table, currency, min(base_units_available), balance,
                                       initial_balance, version)
            Crandel.click_on_black(casino, table)
            time.sleep(0.1)
            Crandel.click_at_undo(casino, table, balance, initial_balance)
        Crandel.bet_time_closed(casino, table)


# --- the live session -------------------------------------------------------------------

class _Session:
    """The session state of one call, with its stages as methods."""

    def __init__(self, casino, table, currency, base_unit, initial_balance, goal, max_loss,
                 to_addr, version, live_stats):
        self.casino, self.table, self.currency = casino, table, currency
        self.base_unit, self.to_addr, self.version = base_unit, to_addr, version
        self.live_stats = live_stats
        self.start = time.time()
        self.initial_balance = round(initial_balance, 2)
        self.last_balance = self.balance = self.initial_balance
        self.max_loss = round(max_loss, 2)
        self.goal = round(goal, 2)
        self.results = []
        self.bet_amount = round(base_unit, 2)
        if not self.bet_amount > 0:
            raise ValueError(f"base_unit {base_unit!r} rounds to {self.bet_amount!r}, which is not "
                             "above 0: the session cannot stake it")
        self.bet_type = "even bet"
        self.option = ""
        self.lost_on_even = 0
        self.can_I_repeat = False
        self.scan = False
        self.just_start = 1
        self.spin = 1
        self.spins, self.balances = [], []
        self.live_graph = None
        self.last_option = ""
        self.winning_even = None
        self.column_1 = self.column_2 = self.winning_columns = None
        self.result = None

    def host(self, operation, *args):
        return getattr(Crandel, operation)(self.casino, self.table, *args)

    # start

    def light_wait(self):
        mute_called = message_told = False
        while self.host("is_light"):
            if not mute_called:
                self.host("mute")
                mute_called = True
            if not message_told:
                Crandel.speak_message()
                time.sleep(7)
                Crandel.speak_message()
                message_told = True

    def open_window(self):
        if self.live_stats:
            self.live_graph = Live_Graph.LiveGraph("Live Stats", NAME, "assets/Crandel_logo.ico",
                                                   self.initial_balance)
            self.live_graph.update_graph(NAME, [0], [self.initial_balance], 0)
            self.live_graph.keep_alive()

    # spin cycle

    def may_play_on(self):
        return (self.balance >= (self.initial_balance - self.max_loss) + round(self.bet_amount, 2)
                and self.balance < self.initial_balance + self.goal
                and round(self.bet_amount / 2, 2) <= self.host("max_bets")[5])

    def take_scan(self, scan):
        self.option, self.results = scan_n_numbers(
            self.casino, self.table, self.currency, self.balance, self.initial_balance,
            self.results, scan, self.last_option, self.version, self.just_start)
        self.winning_even = get_winning_even(self.option)

    def lay_plan(self, plan, click):
        for base_unit_1, count in plan.items():
            self.host("click_at_base_unit", self.currency, base_unit_1, self.balance,
                      self.initial_balance, self.version)
            for _click in range(count):
                click()
                time.sleep(0.01)

    def on_column(self, column):
        return lambda: self.host("click_on_column", column)

    def plan(self, amount):
        return self.host("find_best_combination", self.currency, amount, self.version)

    def lay_stake(self):
        stake = self.bet_amount
        if self.bet_type == "even bet":
            self.lay_plan(self.plan(round(stake, 2)),
                          lambda: place_bet_on(self.casino, self.table, self.option))
        elif self.bet_type == "simple columns":
            plan = self.plan(round(stake / 2, 2))
            self.lay_plan(plan, self.on_column(self.column_1))
            self.lay_plan(plan, self.on_column(self.column_2))
        elif self.can_I_repeat:
            self.host("click_at_repeat", self.initial_balance, self.version)
            time.sleep(0.05)
            self.can_I_repeat = False
        else:
            self.lay_plan(self.plan(round((2 * stake) / 3, 2)), self.on_column(self.column_1))
            self.lay_plan(self.plan(round(stake / 3, 2)), self.on_column(self.column_2))

    def read_result(self):
        self.result = self.host("result_check", 1)
        self.results = [self.result] + self.results

    def play_one_pass(self):
        laid = bool(self.host("can_I_bet", self.option))
        if laid:
            if self.just_start:
                self.last_option = ""
                self.take_scan(False)
            self.spins.append(self.spin - 1)
            self.balances.append(self.balance)
            if not self.just_start and self.live_stats:
                self.live_graph.update_graph(NAME, self.spins, self.balances,
                                             round(self.bet_amount, 2))
                self.live_graph.keep_alive()
            if self.scan:
                self.last_option = self.option
                self.take_scan(True)
                self.scan = False
            self.lay_stake()
            self.balance = round(self.balance - round(self.bet_amount, 2), 2)
        time.sleep(1)
        if self.host("bet_time_closed", self.option) and self.host("can_I_bet", self.option):
            if laid:
                self.spin += 1
                self.read_result()
                self.settle()
            elif not self.just_start:
                self.read_result()
        if laid:
            self.just_start = 0

    # settlement

    def credit(self, amount):
        self.balance = round(self.balance + amount, 2)

    def raise_loss_count(self):
        self.lost_on_even += 1
        self.bet_amount = round((self.lost_on_even + 1) * self.base_unit, 2)
        if self.lost_on_even % 3 == 0:
            self.scan = True

    def reset(self):
        self.bet_type = "even bet"
        self.lost_on_even = 0
        self.can_I_repeat = False
        self.scan = True
        self.bet_amount = round(self.base_unit, 2)

    def settle(self):
        result, stake = self.result, self.bet_amount
        if self.bet_type == "even bet":
            if result in self.winning_even:
                self.credit(round(2 * stake, 2))
                if self.balance >= round(self.last_balance, 2):  # E1
                    self.last_balance = round(self.balance, 2)
                    self.reset()
                else:  # E2
                    self.bet_type = "simple columns"
                    self.bet_amount = round(2 * stake, 2)
                    self.column_1, self.column_2 = get_opposite_columns(self.results)
                    self.winning_columns = get_winning_columns(self.column_1, self.column_2)
            else:  # E3
                self.raise_loss_count()
        elif self.bet_type == "simple columns":
            if result in self.winning_columns:  # S1
                self.credit(round((3 * stake) / 2, 2))
                self.bet_type = "double columns"
                self.bet_amount = round((3 * stake) / 2, 2)
                if get_column(result) == self.column_2:
                    self.column_1, self.column_2 = self.column_2, self.column_1
            else:  # S2
                self.bet_type = "even bet"
                self.raise_loss_count()
        elif result in self.winning_columns:
            if get_column(result) == self.column_1:  # D1
                self.credit(round(3 * ((2 * stake) / 3), 2))
                self.reset()
            elif get_column(result) == self.column_2:  # D2
                self.credit(round(3 * (stake / 3), 2))
                self.can_I_repeat = True
        else:  # D4
            self.bet_type = "even bet"
            self.raise_loss_count()

    # close

    def outcome(self):
        if self.balance >= self.initial_balance + self.goal:
            return "Won"
        if (self.balance < (self.initial_balance - self.max_loss) + round(self.bet_amount, 2)
                and self.balance != self.initial_balance):
            return "Lost"
        if round(self.bet_amount / 2, 2) > self.host("max_bets")[5]:
            return "Table Limit"
        return "Tied"

    def close(self):
        self.spins.append(self.spin - 1)
        self.balances.append(self.balance)
        if self.live_stats:
            self.live_graph.update_graph(NAME, self.spins, self.balances, 0)
            self.live_graph.keep_alive()
        self.result = self.outcome()
        end = time.time()
        total_time = Crandel.format_time(int(end - self.start))
        formatted_date = datetime.now().date().strftime("%d/%m/%Y")
        Crandel.save_balance(self.spins)
        Crandel.save_balance(self.balances)
        Crandel.save_data([formatted_date, self.casino, NAME, self.base_unit, self.initial_balance,
                           self.goal, self.balance, self.result, total_time])
        Crandel.send_email(self.casino, self.table, self.to_addr, self.result, self.currency,
                           self.base_unit, self.initial_balance, self.balance, self.goal,
                           total_time, NAME,
                           from_addr=os.environ.get("ZORVIK_FROM_ADDR") or BUILT_IN_SENDER)
        if self.live_stats:
            self.live_graph.run()


def Zorvik_Strategy(casino, table, currency, base_unit, initial_balance, goal, max_loss, number,
                    to_addr, version, liveStats):
    session = _Session(casino, table, currency, base_unit, initial_balance, goal, max_loss,
                       to_addr, version, liveStats)
    session.light_wait()
    session.open_window()
    while session.may_play_on():
        session.play_one_pass()
    session.close()
