#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Writes the hand-made seeds of lease_model (fuzz/corpus/lease_model/) from readable steps:
#   fuzz/lease_model_seeds.py fuzz/corpus/lease_model
# FuzzedDataProvider takes integers from the end of the input (one byte for a range below 256,
# two, high byte first, below 65536) and strings from the front, each ended by "\x".
class Enc:
    def __init__(s): s.front=bytearray(); s.back=[]
    def int(s, v, lo, hi):
        r=hi-lo; v-=lo; assert 0<=v<=r
        if r==0: return
        if r<256: s.back.append(v)
        else: s.back += [(v>>8)&255, v&255]
    def bool(s, b): s.back.append(1 if b else 0)
    def str(s, t):
        s.front += t.encode().replace(b'\\', b'\\\\') + b'\\x'
    def data(s):
        return bytes(s.front) + bytes(reversed(s.back))
OPS=dict(send=0,send_many=1,lease=2,ack=3,release=4,extend=5,requeue=6,dead=7,take=8,drain_one=9,drain_all=10,looks=11,counts=12,clock=13)
def msg(e, body='m', delay=0, mask=0, values=(), bad=None, dup=False):
    e.int(0,0,3); e.str(body); e.int(delay,0,5); e.int(mask,0,31)
    for v in values: e.str(v)
    if bad is None: e.int(1,0,3)
    else: e.int(0,0,3); e.int(bad,0,5); e.bool(dup)
def step(e, r, op): e.int(r,0,1); e.int(OPS[op],0,13)
def lease(e, r, limit, lf_idx):  # lf_idx None: lease_for 0
    step(e,r,'lease'); e.int(limit,0,4)
    if lf_idx is None: e.int(0,0,7)
    else: e.int(1,0,7); e.int(lf_idx,0,3)
def tokens(e, seen, backs):  # backs: list of ints (from the newest) or ('made', id, lease)
    e.int(len(backs),0,3)
    for b in backs:
        if isinstance(b, tuple):
            if seen: e.int(0,0,3)
            e.int(b[1],-1,b[3]+1); e.int(b[2],-1,4)
        else:
            e.int(1,0,3); e.int(b,0,min(seen-1,7))
def clock(e, r, idx): step(e,r,'clock'); e.int(idx,0,7)


import sys
out=sys.argv[1]
# Park on the last attempt, dead letters, requeue, a stale token, extend, an ack after the end.
e=Enc(); e.int(0,0,1999); e.int(0,0,5); e.int(1,0,5)   # max_attempts A=1, B=2
step(e,0,'send'); msg(e,'hello')
step(e,0,'send'); msg(e,'later',delay=2,mask=3,values=('v1','v2'))
lease(e,0,2,2)                        # A leases 1 (last attempt), token 1.1
clock(e,0,1)                          # +1: message 2 is due
lease(e,1,4,0)                        # B leases 2 for 1 ms, token 2.1
step(e,0,'release'); tokens(e,2,[1]); e.int(0,0,4)   # 1.1 released: parked
step(e,1,'dead'); e.int(5,0,5)
step(e,0,'counts'); step(e,0,'looks')
clock(e,0,3)                          # +5: B's lease ran out
lease(e,0,1,2)                        # A leases 2 again: 2.2, its last attempt
step(e,1,'ack'); tokens(e,3,[1])      # 2.1: leased again since
step(e,1,'requeue'); e.int(2,0,4); e.bool(True); e.bool(False); e.int(0,-1,3)
lease(e,0,4,1)                        # 1 again: attempt 1, token 1.2
step(e,1,'extend'); tokens(e,4,[1]); e.int(1,0,7); e.int(3,0,3)   # 2.2 for 1000 ms
clock(e,0,5)                          # +100: 1.2 ran out on its last attempt: parked
step(e,0,'looks')
step(e,0,'ack'); tokens(e,4,[0])      # 1.2 still the holder's: delivered
step(e,1,'take'); e.int(4,0,4); e.int(4,0,4)
step(e,1,'counts'); step(e,1,'dead'); e.int(5,0,5)
open(out+'/park-requeue','wb').write(e.data())

# All or none: a batch with one bad message, then a good one; a take that refuses; drains.
e=Enc(); e.int(0,0,1999); e.int(2,0,5); e.int(3,0,5)  # A=3, B=0 (never parked)
step(e,0,'send_many'); e.int(3,0,4); msg(e,'a'); msg(e,'b',mask=4,values=('x',)); msg(e,'c',bad=2)
step(e,0,'counts')
step(e,1,'send_many'); e.int(3,0,4); msg(e,'a'); msg(e,'b',delay=4,mask=4,values=('x',)); msg(e,'c',mask=16,values=('id',))
step(e,0,'send'); msg(e,'bad',bad=0)
step(e,1,'take'); e.int(3,0,4); e.int(1,0,4)   # accepts the first, refuses the next
lease(e,0,1,None)                              # lease_for 0: refused
lease(e,0,1,3)
step(e,1,'drain_one'); step(e,1,'looks')
clock(e,0,7)                                   # +60 s: the delay and the lease have passed
step(e,1,'drain_all')
step(e,0,'ack'); tokens(e,1,[0, ('made',0,0,4), ('made',5,2,4)])
step(e,0,'counts')
open(out+'/batch-take-drain','wb').write(e.data())

# A lease ending exactly now; extended after its end; released with a delay; given back twice.
e=Enc(); e.int(1234,0,1999); e.int(1,0,5); e.int(1,0,5)  # A=B=2
step(e,0,'send'); msg(e,'x')
lease(e,0,1,1)                      # 5 ms
clock(e,0,3)                        # +5: ends exactly now
step(e,1,'looks')
step(e,0,'extend'); tokens(e,1,[0]); e.int(1,0,7); e.int(2,0,3)  # renewed after its end
step(e,1,'counts')
step(e,0,'release'); tokens(e,1,[0,0]); e.int(3,0,4)   # twice in one call, 50 ms
step(e,0,'release'); tokens(e,1,[0]); e.int(0,0,4)     # given back since
lease(e,1,1,0)                      # delayed: nothing
clock(e,1,4)                        # +99
lease(e,1,1,0)                      # attempt 2 of 2: last
clock(e,1,1); clock(e,1,0)
step(e,1,'looks'); step(e,1,'dead'); e.int(1,0,5)
open(out+'/boundary-extend-release','wb').write(e.data())
