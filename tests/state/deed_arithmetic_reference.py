#!/usr/bin/env python3
"""Expected results of the deed engine's reference arithmetic, computed with Python's exact
integers on seeded random inputs near the 128- and 256-bit edges. One case per line:
  <function> <arguments...> = <result>
where a refusal is written as ERR:<text with spaces as _>."""
import random

U128 = 2**128
U256 = 2**256
I128_MIN, I128_MAX = -(2**127), 2**127 - 1
U32_MAX = 2**32 - 1


def err(text):
    return "ERR:" + text.replace(" ", "_")


def chain(*factors):
    """Left-to-right product, None once a partial product or a factor leaves 256 bits."""
    acc = 1
    for f in factors:
        if f is None or f >= U256:
            return None
        acc *= f
        if acc >= U256:
            return None
    return acc


def pow10(n):
    v = 10**n
    return v if v < U256 else None


def reference_value(qty, price, scale, dd, ad):
    if price <= 0:
        return err("native reference M4: a price must be positive (the strategy's price domain)")
    n = chain(qty, price, pow10(dd))
    d = chain(pow10(scale), pow10(ad))
    if n is None or d is None or n // d >= U128:
        return err("native reference M4: the reference value leaves the u128 domain")
    return str(n // d)


def price_bound(sell, amount, price, scale, dd, ad, spread):
    if price <= 0:
        return err("native reference M4: a price must be positive")
    f = 0 if spread >= 10000 else 10000 - spread
    if sell:
        num = chain(amount, price, pow10(dd), f)
        den = chain(pow10(scale), pow10(ad), 10000)
    else:
        num = chain(amount, pow10(scale), pow10(ad), f)
        den = chain(price, pow10(dd), 10000)
    if num is None or den is None or num // den >= U128:
        return err("native reference M4: the price bound leaves the u128 domain")
    return str(num // den)


def moved_bps(amount, base):
    if base == 0:
        return str(U32_MAX)
    return str(min((amount * 10000 + base - 1) // base, U32_MAX))


def bps_share(bps, amount):
    return str(min(amount * bps // 10000, U128 - 1))


def rsi(values, sell, buy_at, sell_at):
    v2 = "native reference v2: "
    gains = losses = 0
    for i in range(1, 15):
        c = values[i] - values[i - 1]
        if c < I128_MIN or c > I128_MAX:
            return err(v2 + "RSI change overflows")
        if c > 0:
            gains += c
            if gains >= U128:
                return err(v2 + "RSI gains overflow")
        elif c < 0:
            losses += -c
            if losses >= U128:
                return err(v2 + "RSI losses overflow")
    total = gains + losses
    if total >= U128:
        return err(v2 + "RSI total overflows")
    if losses == 0:
        r = 10000
    else:
        if gains * 10000 >= U128:
            return err(v2 + "RSI scale overflows")
        r = gains * 10000 // total
    g = gains * 100
    if g >= U128:
        return err(v2 + "RSI overflows")
    if sell:
        if losses == 0:
            admitted = True
        else:
            if total * sell_at >= U128:
                return err(v2 + "RSI overflows")
            admitted = g >= total * sell_at
    else:
        if losses == 0:
            admitted = False
        else:
            if total * buy_at >= U128:
                return err(v2 + "RSI overflows")
            admitted = total * buy_at >= g
    return "%d:%d" % (r, 1 if admitted else 0)


def edge_u128(rng):
    pick = rng.randrange(5)
    if pick == 0:
        return U128 - 1 - rng.randrange(1000)
    if pick == 1:
        return rng.randrange(U128)
    if pick == 2:
        return min(2 ** rng.randrange(129) - rng.randrange(2), U128 - 1)
    if pick == 3:
        return rng.randrange(10**6)
    return rng.randrange(2**64)


def edge_price(rng):
    pick = rng.randrange(4)
    if pick == 0:
        return I128_MAX - rng.randrange(1000)
    if pick == 1:
        return rng.randrange(-5, 5)
    if pick == 2:
        return rng.randrange(1, 2**127)
    return rng.randrange(1, 10**12)


def edge_i128(rng):
    pick = rng.randrange(4)
    if pick == 0:
        return I128_MIN + rng.randrange(1000)
    if pick == 1:
        return I128_MAX - rng.randrange(1000)
    if pick == 2:
        return rng.randrange(-1000, 1000)
    return rng.randrange(I128_MIN, I128_MAX + 1)


def main():
    rng = random.Random(20261218)
    out = []
    for _ in range(400):
        qty, price = edge_u128(rng), edge_price(rng)
        if rng.randrange(2):
            qty, price = rng.randrange(2**80), rng.randrange(1, 2**60)
        scale, dd, ad = rng.choice([0, 2, 8, 18, 38, 60, 77, 78, 200]), rng.randrange(19), rng.randrange(19)
        out.append("rv %d %d %d %d %d = %s" % (qty, price, scale, dd, ad, reference_value(qty, price, scale, dd, ad)))
    for _ in range(400):
        sell = rng.randrange(2)
        amount, price = edge_u128(rng), edge_price(rng)
        scale, dd, ad = rng.choice([0, 2, 8, 18, 40, 78]), rng.randrange(19), rng.randrange(19)
        spread = rng.choice([0, 1, 50, 9999, 10000, 4294967295])
        out.append("pb %d %d %d %d %d %d %d = %s" % (sell, amount, price, scale, dd, ad, spread,
                                                      price_bound(sell, amount, price, scale, dd, ad, spread)))
    for _ in range(300):
        amount, base = edge_u128(rng), rng.choice([0, 1, edge_u128(rng)])
        out.append("mv %d %d = %s" % (amount, base, moved_bps(amount, base)))
        bps = rng.choice([0, 1, 10000, U32_MAX, rng.randrange(2**32)])
        out.append("bs %d %d = %s" % (bps, amount, bps_share(bps, amount)))
    for _ in range(400):
        pick = rng.randrange(4)
        if pick == 0:
            values = [edge_i128(rng) for _ in range(15)]
        elif pick == 1:
            base = edge_i128(rng) // 2
            values = [base + rng.randrange(-2**100, 2**100) for _ in range(15)]
        elif pick == 2:
            # changes near 2^127 each: the sums pass 128 bits or the scaling does
            values = [(-1) ** i * (2**126 - rng.randrange(2**120)) for i in range(15)]
        else:
            values = [rng.randrange(-10**6, 10**6) for _ in range(15)]
        sell = rng.randrange(2)
        buy_at, sell_at = rng.randrange(256), rng.randrange(256)
        out.append("rsi %s %d %d %d = %s" % (" ".join(map(str, values)), sell, buy_at, sell_at,
                                             rsi(values, sell, buy_at, sell_at)))
    print("\n".join(out))


if __name__ == "__main__":
    main()
