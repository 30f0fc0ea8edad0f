"""A pure-Python rendering of Zorvik's live session, `Zorvik_Strategy`.

It is a function of python_model (which imports it from here): the host
modules, `time`, `datetime`, `random` and the rule functions it calls
(`scan_n_numbers`, `get_winning_even`, `place_bet_on`, `get_opposite_columns`,
`get_winning_columns`, `get_column`) are looked up in python_model's namespace
at each use, as Zorvik looks them up in its own, so a test puts the same
recording host, window module, virtual clock, date class or stand-ins into
both and compares what each did.

The session keeps the house's three choices (see the README's live-session
section): a pass that finds the table closed lays, takes and settles nothing
(once the first scan has run, a result it sees still goes in front of the
results); a table closed on the first pass delays the first scan; a base unit
that rounds to 0.00 or below is refused before the host is touched. The truth
of `liveStats` is asked once, when the window would open.
"""

import operator
import os

import python_model as world

SENDER = "support@zorvik.example"  # the report's sender unless ZORVIK_FROM_ADDR says otherwise
NAME = "Zorvik"


def wrong_count(got):
    if got > 2:
        return ValueError("too many values to unpack (expected 2)")
    return ValueError(f"need more than {got} value{'' if got == 1 else 's'} to unpack")


def unpack_pair(value):
    """`first, second = value`, with the session's messages for a wrong count."""
    if type(value) in (tuple, list):
        if len(value) != 2:
            raise wrong_count(len(value))
        return value[0], value[1]
    kind = type(value)
    if getattr(kind, "__iter__", None) is None and (
            getattr(kind, "__getitem__", None) is None or isinstance(value, dict)):
        raise TypeError(f"cannot unpack non-iterable {kind.__name__} object")
    iterator = iter(value)
    items = []
    for _ in range(2):
        try:
            items.append(next(iterator))
        except StopIteration:
            raise wrong_count(len(items)) from None
    try:
        next(iterator)
    except StopIteration:
        return items[0], items[1]
    raise wrong_count(3)


class _Session:
    """The session state of one call, with its stages as methods."""

    def __init__(self, casino, table, currency, base_unit, initial_balance, goal, max_loss,
                 to_addr, version, live_stats):
        self.casino, self.table, self.currency = casino, table, currency
        self.base_unit, self.to_addr, self.version = base_unit, to_addr, version
        self.live_stats = live_stats  # the argument, until open_window asks its truth
        self.start = world.time.time()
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
        return getattr(world.Crandel, operation)(self.casino, self.table, *args)

    # start

    def light_wait(self):
        mute_called = message_told = False
        while self.host("is_light"):
            if not mute_called:
                self.host("mute")
                mute_called = True
            if not message_told:
                world.Crandel.speak_message()
                world.time.sleep(7)
                world.Crandel.speak_message()
                message_told = True

    def open_window(self):
        self.live_stats = bool(self.live_stats)
        if self.live_stats:
            self.live_graph = world.Live_Graph.LiveGraph("Live Stats", NAME,
                                                         "assets/Crandel_logo.ico",
                                                         self.initial_balance)
            self.live_graph.update_graph(NAME, [0], [self.initial_balance], 0)
            self.live_graph.keep_alive()

    # spin cycle

    def may_play_on(self):
        return (self.balance >= (self.initial_balance - self.max_loss) + round(self.bet_amount, 2)
                and self.balance < self.initial_balance + self.goal
                and round(self.bet_amount / 2, 2) <= self.host("max_bets")[5])

    def take_scan(self, scan):
        pair = world.scan_n_numbers(self.casino, self.table, self.currency, self.balance,
                                    self.initial_balance, self.results, scan, self.last_option,
                                    self.version, self.just_start)
        option, results = unpack_pair(pair)
        self.winning_even = world.get_winning_even(option)
        self.option, self.results = option, results

    def lay_plan(self, plan, click):
        for item in plan.items():
            base_unit_1, count = unpack_pair(item)
            self.host("click_at_base_unit", self.currency, base_unit_1, self.balance,
                      self.initial_balance, self.version)
            for _click in range(operator.index(count)):
                click()
                world.time.sleep(0.01)

    def on_option(self):
        world.place_bet_on(self.casino, self.table, self.option)

    def on_column(self, column):
        return lambda: self.host("click_on_column", column)

    def plan(self, amount):
        return self.host("find_best_combination", self.currency, amount, self.version)

    def lay_stake(self):
        stake = self.bet_amount
        if self.bet_type == "even bet":
            self.lay_plan(self.plan(round(stake, 2)), self.on_option)
        elif self.bet_type == "simple columns":
            plan = self.plan(round(stake / 2, 2))
            self.lay_plan(plan, self.on_column(self.column_1))
            self.lay_plan(plan, self.on_column(self.column_2))
        elif self.can_I_repeat:
            self.host("click_at_repeat", self.initial_balance, self.version)
            world.time.sleep(0.05)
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
        world.time.sleep(1)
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
                    self.column_1, self.column_2 = unpack_pair(
                        world.get_opposite_columns(self.results))
                    self.winning_columns = world.get_winning_columns(self.column_1, self.column_2)
            else:  # E3
                self.raise_loss_count()
        elif self.bet_type == "simple columns":
            if result in self.winning_columns:  # S1
                self.credit(round((3 * stake) / 2, 2))
                self.bet_type = "double columns"
                self.bet_amount = round((3 * stake) / 2, 2)
                if world.get_column(result) == self.column_2:
                    self.column_1, self.column_2 = self.column_2, self.column_1
            else:  # S2
                self.bet_type = "even bet"
                self.raise_loss_count()
        elif result in self.winning_columns:
            if world.get_column(result) == self.column_1:  # D1
                self.credit(round(3 * ((2 * stake) / 3), 2))
                self.reset()
            elif world.get_column(result) == self.column_2:  # D2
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
        end = world.time.time()
        total_time = world.Crandel.format_time(int(end - self.start))
        formatted_date = world.datetime.now().date().strftime("%d/%m/%Y")
        world.Crandel.save_balance(self.spins)
        world.Crandel.save_balance(self.balances)
        world.Crandel.save_data([formatted_date, self.casino, NAME, self.base_unit,
                                 self.initial_balance, self.goal, self.balance, self.result,
                                 total_time])
        world.Crandel.send_email(self.casino, self.table, self.to_addr, self.result,
                                 self.currency, self.base_unit, self.initial_balance,
                                 self.balance, self.goal, total_time, NAME,
                                 from_addr=os.environ.get("ZORVIK_FROM_ADDR") or SENDER)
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
    return None
