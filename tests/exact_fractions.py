"""The exact chain's answers worked out independently, in fractions.

The run's rules written out once more, as plainly as possible, with exact
probabilities; the expected visits of each state come from Gaussian
elimination in fractions, so the answers are the true values. The exact
engine's tests hold it to these on tiny settings.
"""

from fractions import Fraction


EVEN, SIMPLE, DOUBLE = "even bet", "simple columns", "double columns"
P_EVEN, P_COLUMN = Fraction(18, 37), Fraction(12, 37)


def stake_of(base_unit, lost, kind):
    even = round((lost + 1) * base_unit, 2)
    if kind == EVEN:
        return even
    simple = round(2 * even, 2)
    return simple if kind == SIMPLE else round((3 * simple) / 2, 2)


def run_chain(base_unit, balance, goal, max_loss, table_limit=None):
    """{state: [(next state or ending, probability)]}, the first state, the endings."""
    start_balance = round(balance, 2)
    goal, max_loss = round(goal, 2), round(max_loss, 2)

    def ending(state, first):
        b, _, lost, kind = state
        bet = stake_of(base_unit, lost, kind)
        if not (b >= (start_balance - max_loss) + round(bet, 2) and b < start_balance + goal):
            return ("won" if b >= start_balance + goal else "lost", b)
        if table_limit is not None and round(bet / 2, 2) > table_limit:
            return ("table limit", b)
        if first and not round(base_unit, 2) > 0:
            return ("lost", b)
        return None

    def moves(state):
        b, last, lost, kind = state
        bet = stake_of(base_unit, lost, kind)
        b = round(b - round(bet, 2), 2)
        lose = (b, last, lost + 1, EVEN)
        if kind == EVEN:
            won = round(b + round(2 * bet, 2), 2)
            win = (won, won, 0, EVEN) if won >= round(last, 2) else (won, last, lost, SIMPLE)
            return [(win, P_EVEN), (lose, 1 - P_EVEN)]
        if kind == SIMPLE:
            won = round(b + round((3 * bet) / 2, 2), 2)
            return [((won, last, lost, DOUBLE), 2 * P_COLUMN), (lose, 1 - 2 * P_COLUMN)]
        heavy = (round(b + round(3 * ((2 * bet) / 3), 2), 2), last, 0, EVEN)
        light = (round(b + round(3 * (bet / 3), 2), 2), last, lost, DOUBLE)
        return [(heavy, P_COLUMN), (light, P_COLUMN), (lose, 1 - 2 * P_COLUMN)]

    start = (start_balance, start_balance, 0, EVEN)
    graph, todo, first = {}, [start], True
    while todo:
        state = todo.pop()
        if state in graph:
            continue
        end = ending(state, first)
        first = False
        graph[state] = []
        if end is not None:
            graph[state] = end
            continue
        for nxt, p in moves(state):
            graph[state].append((nxt, p))
            if nxt not in graph:
                todo.append(nxt)
    return graph, start


def exact_by_fractions(*settings, bets_up_to=30):
    graph, start = run_chain(*settings)
    playing = [s for s, v in graph.items() if isinstance(v, list)]
    index = {s: i for i, s in enumerate(playing)}
    n = len(playing)
    # Expected visits N solve N (I - Q) = e_start: the columns of I - Q as rows.
    rows = [[Fraction(int(i == j)) for j in range(n)] + [Fraction(int(playing[i] == start))] for i in range(n)]
    for i, s in enumerate(playing):
        for nxt, p in graph[s]:
            if nxt in index:
                rows[index[nxt]][i] -= p
    for c in range(n):
        pivot = next(r for r in range(c, n) if rows[r][c] != 0)
        rows[c], rows[pivot] = rows[pivot], rows[c]
        for r in range(n):
            if r != c and rows[r][c] != 0:
                f = rows[r][c] / rows[c][c]
                rows[r] = [a - f * b for a, b in zip(rows[r], rows[c])]
    visits = {s: rows[index[s]][n] / rows[index[s]][index[s]] for s in playing}

    endings = {"won": Fraction(0), "lost": Fraction(0), "table limit": Fraction(0)}
    finals = {}

    def arrive(end, p):
        endings[end[0]] += p
        finals[end[1]] = finals.get(end[1], 0) + p

    if start not in index:
        arrive(graph[start], Fraction(1))
    for s in playing:
        for nxt, p in graph[s]:
            if nxt not in index:
                arrive(graph[nxt], visits[s] * p)
    bets = [Fraction(0)] * (bets_up_to + 1)
    mass = {start: Fraction(1)}
    for t in range(bets_up_to + 1):
        moved = {}
        for s, m in mass.items():
            if s not in index:
                bets[t] += m
                continue
            for nxt, p in graph[s]:
                moved[nxt] = moved.get(nxt, 0) + m * p
        mass = moved
    base_unit = settings[0]
    return {
        "endings": endings, "finals": finals, "bets": bets,
        "expected_bets": sum(visits.values(), Fraction(0)),
        "wagered": sum((v * Fraction(stake_of(base_unit, s[2], s[3])) for s, v in visits.items()), Fraction(0)),
        "playing_states": n,
    }
