module kova/peers/gob

go 1.19
