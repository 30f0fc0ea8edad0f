"""A pure-Python rendering of Zorvik's live session, `Zorvik_Strategy`.

It is a function of python_model (which imports it from here): the host
modules, `time`, `datetime` and the module's own functions are looked up in
python_model's namespace at each use, as Zorvik looks them up in its own, so
the hostile tests can put the same fake objects into both.

The rules the module sets for itself are kept here too: a base unit that
rounds to 0.00 or below is refused before the host is touched, and only a
pass that found the table taking bets lays a stake, takes it off the balance
and settles its spin (a pass that found it closed only follows the table: once
the first scan has run, a result it sees goes in front of the results; the
first scan waits for the first pass that lays a stake).
"""

import operator
import os

import python_model as world

SENDER = "support@zorvik.example"  # the report's sender unless ZORVIK_FROM_ADDR says otherwise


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


def Zorvik_Strategy(casino, table, currency, base_unit, initial_balance, goal, max_loss, number,
                    to_addr, version, liveStats):
    start = world.time.time()
    initial_balance = round(initial_balance, 2)
    last_balance = initial_balance
    balance = initial_balance
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    results = []
    bet_amount = round(base_unit, 2)
    if not bet_amount > 0:
        raise ValueError(f"base_unit {base_unit!r} rounds to {bet_amount!r}, which is not above 0: "
                         "the session cannot stake it")
    bet_type = "even bet"
    option = ""
    lost_on_even = 0
    can_I_repeat = False
    scan = False
    just_start = 1
    spin = 1
    spins = []
    balances = []
    winning_even = column_1 = column_2 = winning_columns = result = last_option = None

    mute_called = False
    message_told = False
    while world.Crandel.is_light(casino, table):
        if not mute_called:
            world.Crandel.mute(casino, table)
            mute_called = True
        if not message_told:
            world.Crandel.speak_message()
            world.time.sleep(7)
            world.Crandel.speak_message()
            message_told = True
    live_stats = bool(liveStats)
    if live_stats:
        live_graph = world.Live_Graph.LiveGraph("Live Stats", "Zorvik", "assets/Crandel_logo.ico",
                                                initial_balance)
        live_graph.update_graph("Zorvik", [0], [initial_balance], 0)
        live_graph.keep_alive()

    def half_stake_within_table_limit():
        return round(bet_amount / 2, 2) <= world.Crandel.max_bets(casino, table)[5]

    def lay(plan, click):
        for item in plan.items():
            base_unit_1, count = unpack_pair(item)
            world.Crandel.click_at_base_unit(casino, table, currency, base_unit_1, balance,
                                             initial_balance, version)
            for _ in range(operator.index(count)):
                click()
                world.time.sleep(0.01)

    def chip_plan(amount):
        return world.Crandel.find_best_combination(casino, table, currency, amount, version)

    def on_option():
        world.place_bet_on(casino, table, option)

    def on_column(column):
        return lambda: world.Crandel.click_on_column(casino, table, column)

    def scan_for(scan_flag):
        pair = world.scan_n_numbers(casino, table, currency, balance, initial_balance, results,
                                    scan_flag, last_option, version, just_start)
        new_option, new_results = unpack_pair(pair)
        return new_option, new_results, world.get_winning_even(new_option)

    while (balance >= (initial_balance - max_loss) + round(bet_amount, 2)
           and balance < initial_balance + goal and half_stake_within_table_limit()):
        laid = bool(world.Crandel.can_I_bet(casino, table, option))
        if laid:
            if just_start:
                last_option = ""
                option, results, winning_even = scan_for(False)
            spins.append(spin - 1)
            balances.append(balance)
            if not just_start and live_stats:
                live_graph.update_graph("Zorvik", spins, balances, round(bet_amount, 2))
                live_graph.keep_alive()
            if scan:
                last_option = option
                option, results, winning_even = scan_for(True)
                scan = False
            if bet_type == "even bet":
                lay(chip_plan(round(bet_amount, 2)), on_option)
            elif bet_type == "simple columns":
                unit_counts_dict = chip_plan(round(bet_amount / 2, 2))
                lay(unit_counts_dict, on_column(column_1))
                lay(unit_counts_dict, on_column(column_2))
            elif can_I_repeat:
                world.Crandel.click_at_repeat(casino, table, initial_balance, version)
                world.time.sleep(0.05)
                can_I_repeat = False
            else:
                lay(chip_plan(round((2 * bet_amount) / 3, 2)), on_column(column_1))
                lay(chip_plan(round(bet_amount / 3, 2)), on_column(column_2))
            balance = balance - round(bet_amount, 2)
            balance = round(balance, 2)
        world.time.sleep(1)
        if (world.Crandel.bet_time_closed(casino, table, option)
                and world.Crandel.can_I_bet(casino, table, option)):
            if laid:
                spin += 1
            if laid or not just_start:
                result = world.Crandel.result_check(casino, table, 1)
                results = [result] + results
            if laid:
                stake = bet_amount
                lost = False
                if bet_type == "even bet":
                    if result in winning_even:
                        balance = round(balance + round(2 * stake, 2), 2)
                        if balance >= round(last_balance, 2):
                            last_balance = round(balance, 2)
                            lost_on_even = 0
                            can_I_repeat = False
                            bet_amount = round(base_unit, 2)
                            scan = True
                        else:
                            bet_type = "simple columns"
                            bet_amount = round(2 * stake, 2)
                            column_1, column_2 = unpack_pair(world.get_opposite_columns(results))
                            winning_columns = world.get_winning_columns(column_1, column_2)
                    else:
                        lost = True
                elif bet_type == "simple columns":
                    if result in winning_columns:
                        balance = round(balance + round((3 * stake) / 2, 2), 2)
                        bet_type = "double columns"
                        bet_amount = round((3 * stake) / 2, 2)
                        if world.get_column(result) == column_2:
                            column_1, column_2 = column_2, column_1
                    else:
                        lost = True
                elif result in winning_columns:
                    if world.get_column(result) == column_1:
                        balance = round(balance + round(3 * ((2 * stake) / 3), 2), 2)
                        bet_type = "even bet"
                        lost_on_even = 0
                        can_I_repeat = False
                        bet_amount = round(base_unit, 2)
                        scan = True
                    elif world.get_column(result) == column_2:
                        balance = round(balance + round(3 * (stake / 3), 2), 2)
                        can_I_repeat = True
                else:
                    lost = True
                if lost:
                    bet_type = "even bet"
                    lost_on_even += 1
                    bet_amount = round((lost_on_even + 1) * base_unit, 2)
                    if lost_on_even % 3 == 0:
                        scan = True
        if laid:
            just_start = 0

    spins.append(spin - 1)
    balances.append(balance)
    if live_stats:
        live_graph.update_graph("Zorvik", spins, balances, 0)
        live_graph.keep_alive()
    if balance >= initial_balance + goal:
        result = "Won"
    elif (balance < (initial_balance - max_loss) + round(bet_amount, 2)
          and balance != initial_balance):
        result = "Lost"
    elif round(bet_amount / 2, 2) > world.Crandel.max_bets(casino, table)[5]:
        result = "Table Limit"
    else:
        result = "Tied"
    end = world.time.time()
    total_time = world.Crandel.format_time(int(end - start))
    formatted_date = world.datetime.now().date().strftime("%d/%m/%Y")
    world.Crandel.save_balance(spins)
    world.Crandel.save_balance(balances)
    world.Crandel.save_data([formatted_date, casino, "Zorvik", base_unit, initial_balance, goal,
                             balance, result, total_time])
    world.Crandel.send_email(casino, table, to_addr, result, currency, base_unit, initial_balance,
                             balance, goal, total_time, "Zorvik",
                             from_addr=os.environ.get("ZORVIK_FROM_ADDR") or SENDER)
    if live_stats:
        live_graph.run()
    return None
