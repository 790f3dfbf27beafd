SELECT t2.k, t3.C, t2.n + t3.N AS total FROM t2 JOIN "t3.dbf" ON t2.n > t3.N WHERE t3.L ORDER BY 3 DESC;
